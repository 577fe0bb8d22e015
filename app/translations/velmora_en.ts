<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
  <context>
    <name>CAboutDlg</name>
    <message>
      <source>关于 Velmora</source>
      <translation>About Velmora</translation>
    </message>
    <message>
      <source>Velmora，版本 %1</source>
      <translation>Velmora, Version %1</translation>
    </message>
    <message>
      <source>一个文件进，一个 MP4 或 M4A 出。</source>
      <translation>One file in, one MP4 or M4A out.</translation>
    </message>
    <message>
      <source>确定</source>
      <translation>&amp;OK</translation>
    </message>
  </context>
  <context>
    <name>CChildDialog</name>
    <message>
      <source>文件名不能为空</source>
      <translation>The file name must not be empty</translation>
    </message>
    <message>
      <source>文件名不能是“.”或“..”</source>
      <translation>The file name must not be “.” or “..”</translation>
    </message>
    <message>
      <source>文件名不能包含“/”或空字符</source>
      <translation>The file name must not contain “/” or a null character</translation>
    </message>
    <message>
      <source>重命名</source>
      <translation>Rename</translation>
    </message>
    <message>
      <source>请输入新的文件名（不含扩展名）</source>
      <translation>Enter a new file name (without extension)</translation>
    </message>
    <message>
      <source>确定</source>
      <translation>OK</translation>
    </message>
    <message>
      <source>取消</source>
      <translation>Cancel</translation>
    </message>
  </context>
  <context>
    <name>CVelmoraDlg</name>
    <message>
      <source>生成mp4文件成功</source>
      <translation>MP4 file created</translation>
    </message>
    <message>
      <source>生成mp4文件失败</source>
      <translation>MP4 file could not be created</translation>
    </message>
    <message>
      <source>生成m4a文件成功</source>
      <translation>M4A file created</translation>
    </message>
    <message>
      <source>生成m4a文件失败</source>
      <translation>M4A file could not be created</translation>
    </message>
    <message>
      <source>输入文件无法识别</source>
      <translation>Input file not recognised</translation>
    </message>
    <message>
      <source>%1已存在。
要替换它吗？</source>
      <translation>%1 already exists.
Do you want to replace it?</translation>
    </message>
    <message>
      <source>请选择需转码文件</source>
      <translation>Choose the file to convert</translation>
    </message>
    <message>
      <source>请选择转码后文件保存的目录</source>
      <translation>Choose the folder for the converted file</translation>
    </message>
    <message>
      <source>选择文件</source>
      <translation>Choose &amp;File...</translation>
    </message>
    <message>
      <source>选择目录</source>
      <translation>Choose F&amp;older...</translation>
    </message>
    <message>
      <source>文件</source>
      <translation>File</translation>
    </message>
    <message>
      <source>状态</source>
      <translation>Status</translation>
    </message>
    <message>
      <source>关于 Velmora...</source>
      <translation>&amp;About Velmora...</translation>
    </message>
    <message>
      <source>开始处理</source>
      <translation>&amp;Start</translation>
    </message>
    <message>
      <source>停止</source>
      <translation>&amp;Stop</translation>
    </message>
    <message>
      <source>没有找到媒体文件</source>
      <translation>No media files found</translation>
    </message>
    <message>
      <source>无法识别的媒体文件</source>
      <translation>Unrecognised media file</translation>
    </message>
    <message numerus="yes">
      <source>%n 个文件</source>
      <translation>
        <numerusform>%n file</numerusform>
        <numerusform>%n files</numerusform>
      </translation>
    </message>
    <message>
      <source>无效的目录,请重新选择</source>
      <translation>Invalid folder, please choose again</translation>
    </message>
    <message>
      <source>已取消</source>
      <translation>Cancelled</translation>
    </message>
    <message>
      <source>%1,是否打开目标文件夹？</source>
      <translation>%1. Open the output folder?</translation>
    </message>
    <message>
      <source>无法打开文件夹：
%1</source>
      <translation>The folder could not be opened:
%1</translation>
    </message>
    <message>
      <source>等待</source>
      <translation>Waiting</translation>
    </message>
    <message>
      <source>正在转换 %1%</source>
      <translation>Converting %1%</translation>
    </message>
    <message>
      <source>完成</source>
      <translation>Done</translation>
    </message>
    <message>
      <source>失败：%1</source>
      <translation>Failed: %1</translation>
    </message>
    <message>
      <source>打开文件夹</source>
      <translation>Open Folder</translation>
    </message>
  </context>
  <context>
    <name>DialogProgressTarget</name>
    <message>
      <source>%p% · 剩余 %1</source>
      <translation>%p% · %1 left</translation>
    </message>
  </context>
  <context>
    <name>InputFileFilters</name>
    <message>
      <source>媒体文件</source>
      <translation>Media Files</translation>
    </message>
    <message>
      <source>视频文件</source>
      <translation>Video Files</translation>
    </message>
    <message>
      <source>音频文件</source>
      <translation>Audio Files</translation>
    </message>
    <message>
      <source>所有文件</source>
      <translation>All Files</translation>
    </message>
  </context>
  <context>
    <name>QtShellServices</name>
    <message>
      <source>选择要转换的文件</source>
      <translation>Choose the files to convert</translation>
    </message>
    <message>
      <source>请选择需要处理后保存的路径</source>
      <translation>Choose the folder for the converted files</translation>
    </message>
    <message>
      <source>替换</source>
      <translation>&amp;Replace</translation>
    </message>
    <message>
      <source>重命名</source>
      <translation>Re&amp;name</translation>
    </message>
    <message>
      <source>取消</source>
      <translation>Cancel</translation>
    </message>
    <message>
      <source>对所有已存在的文件执行此操作</source>
      <translation>Do this for &amp;all existing files</translation>
    </message>
    <message>
      <source>正在转换。要停止转换并关闭窗口吗？</source>
      <translation>A conversion is running. Stop it and close the window?</translation>
    </message>
    <message>
      <source>停止并关闭</source>
      <translation>&amp;Stop and Close</translation>
    </message>
    <message>
      <source>继续转换</source>
      <translation>&amp;Keep Converting</translation>
    </message>
  </context>
</TS>

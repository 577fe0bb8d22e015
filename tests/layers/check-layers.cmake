# Proves the layers hold with the build's real compile commands: a source of
# the job, the front doors or the dialog cannot include an engine internal,
# and the dialog cannot include the engine at all. Each probe is compiled with
# the flags of a real source of that layer (compile_commands.json); the check
# fails when such a probe compiles, and also when the same probe does compile
# for an engine source (so a broken command cannot pass for a refusal).
#
#   cmake -DBUILD=<build folder> -DSOURCE=<source folder> -P check-layers.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${BUILD}/compile_commands.json" database)
string(JSON count LENGTH "${database}")
math(EXPR last "${count} - 1")

set(internal_headers engine/run.h engine/records.h engine/options.h engine/logging.h engine/info.h engine/stages.h engine/libav.h)
set(probe_dir "${BUILD}/layer-probes")
file(MAKE_DIRECTORY "${probe_dir}")

# The first compile command of a source under each folder (relative to SOURCE).
function(command_for folder out_command out_file)
  foreach(i RANGE ${last})
    string(JSON file GET "${database}" ${i} file)
    file(RELATIVE_PATH rel "${SOURCE}" "${file}")
    if(rel MATCHES "^${folder}" AND rel MATCHES "\\.cpp$")
      string(JSON command GET "${database}" ${i} command)
      string(JSON directory GET "${database}" ${i} directory)
      set(${out_command} "${command}" PARENT_SCOPE)
      set(${out_file} "${file}" PARENT_SCOPE)
      set(command_dir "${directory}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_command} "" PARENT_SCOPE)
endfunction()

# Compiles a probe holding `#include "header"` with the command of `file`;
# sets out to TRUE when it compiles.
function(probe_compiles command file header out)
  string(MAKE_C_IDENTIFIER "${header}" id)
  set(probe "${probe_dir}/${id}.cpp")
  file(WRITE "${probe}" "#include \"${header}\"\n")
  separate_arguments(args UNIX_COMMAND "${command}")
  list(GET args 0 first)
  if(first MATCHES "ccache$")
    list(REMOVE_AT args 0)
  endif()
  list(TRANSFORM args REPLACE "^${file}$" "${probe}")
  # Only the include search matters: no object file is written.
  list(FIND args "-o" o)
  if(o GREATER_EQUAL 0)
    math(EXPR after "${o} + 1")
    list(REMOVE_AT args ${after} ${o})
  endif()
  execute_process(COMMAND ${args} -fsyntax-only WORKING_DIRECTORY "${command_dir}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(failures 0)

command_for("engine/" engine_command engine_file)
if(NOT engine_command)
  message(FATAL_ERROR "no compile command for an engine source in ${BUILD}")
endif()
foreach(header ${internal_headers} engine/engine.h)
  probe_compiles("${engine_command}" "${engine_file}" "${header}" ok)
  if(NOT ok)
    message(SEND_ERROR "an engine source cannot include ${header}: the probe itself is broken")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

set(layers "job/" "cli/convert/" "cli/velmora-" "app/")
foreach(layer ${layers})
  command_for("${layer}" command file)
  if(NOT command)
    if(layer STREQUAL "app/")
      continue() # the dialog is optional
    endif()
    message(SEND_ERROR "no compile command for a source under ${layer}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  set(forbidden ${internal_headers})
  if(layer STREQUAL "app/")
    list(APPEND forbidden engine/engine.h)
  endif()
  foreach(header ${forbidden})
    probe_compiles("${command}" "${file}" "${header}" ok)
    if(ok)
      message(SEND_ERROR "${layer} can include ${header}")
      math(EXPR failures "${failures} + 1")
    else()
      message(STATUS "${layer}: ${header} unreachable")
    endif()
  endforeach()
endforeach()

# A relative path around the include folders would bypass the above.
file(GLOB_RECURSE layer_sources "${SOURCE}/job/*" "${SOURCE}/cli/*" "${SOURCE}/app/*")
foreach(source ${layer_sources})
  if(NOT source MATCHES "\\.(cpp|h)$")
    continue()
  endif()
  file(STRINGS "${source}" escapes REGEX "#include[ \t]*\"[^\"]*\\.\\./")
  if(escapes)
    message(SEND_ERROR "${source} includes through a relative path: ${escapes}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer rule(s) broken")
endif()
message(STATUS "layers hold")

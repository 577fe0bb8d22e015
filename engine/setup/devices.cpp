// Loading the device library on first use (see engine/devices.h).
#include "engine/devices.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "engine/libav.h"

namespace {

// The soname the headers were written for: a library of another major
// version has another interface.
constexpr char DeviceLibraryName[] = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);

DeviceLibrary Loaded;
std::atomic<bool> LoadedOk{false}; // read without loading by DevicesLoaded()
std::once_flag LoadOnce;

template <class Function>
bool Resolve(void *handle, const char *name, Function &target)
{
    target = reinterpret_cast<Function>(dlsym(handle, name));
    return target != nullptr;
}

void Load()
{
    // Global, so that the library resolves its own dependencies against the
    // format and codec libraries already loaded; never closed, because the
    // format library keeps pointers into it.
    void *handle = dlopen(DeviceLibraryName, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): Load runs once, under LoadOnce.
        av_log(nullptr, AV_LOG_WARNING, "Devices are not available: %s\n", dlerror());
        return;
    }
    DeviceLibrary library;
    void (*register_all)() = nullptr;
    if (!Resolve(handle, "avdevice_register_all", register_all) ||
        !Resolve(handle, "avdevice_version", library.version) ||
        !Resolve(handle, "avdevice_configuration", library.configuration) ||
        !Resolve(handle, "avdevice_list_input_sources", library.list_input_sources) ||
        !Resolve(handle, "avdevice_list_output_sinks", library.list_output_sinks) ||
        !Resolve(handle, "avdevice_free_list_devices", library.free_list_devices) ||
        !Resolve(handle, "av_input_audio_device_next", library.input_audio_device_next) ||
        !Resolve(handle, "av_input_video_device_next", library.input_video_device_next) ||
        !Resolve(handle, "av_output_audio_device_next", library.output_audio_device_next) ||
        !Resolve(handle, "av_output_video_device_next", library.output_video_device_next)) {
        av_log(nullptr, AV_LOG_WARNING, "Devices are not available: %s lacks an entry point\n", DeviceLibraryName);
        return;
    }
    register_all();
    Loaded = library;
    LoadedOk = true;
}

} // namespace

bool LoadDevices()
{
    std::call_once(LoadOnce, Load);
    return LoadedOk;
}

bool DevicesLoaded()
{
    return LoadedOk;
}

const DeviceLibrary &Devices()
{
    return Loaded;
}

// The device formats (capture and playback: cameras, sound cards, screens)
// live in a library of their own that pulls in the sound and display
// systems' client libraries. A conversion of files never needs them, so the
// engine does not link that library: it is loaded on first use, when a run
// names a format the others do not know, lists formats or devices, or shows
// the library versions.
#pragma once

extern "C" {
#include <libavdevice/avdevice.h>
}

// The device library's entry points; set once LoadDevices() returned true.
struct DeviceLibrary {
    decltype(&avdevice_version) version = nullptr;
    decltype(&avdevice_configuration) configuration = nullptr;
    decltype(&avdevice_list_input_sources) list_input_sources = nullptr;
    decltype(&avdevice_list_output_sinks) list_output_sinks = nullptr;
    decltype(&avdevice_free_list_devices) free_list_devices = nullptr;
    decltype(&av_input_audio_device_next) input_audio_device_next = nullptr;
    decltype(&av_input_video_device_next) input_video_device_next = nullptr;
    decltype(&av_output_audio_device_next) output_audio_device_next = nullptr;
    decltype(&av_output_video_device_next) output_video_device_next = nullptr;
};

// Loads the device library and registers its formats with the format
// library, once per process (any thread). False, with a warning logged the
// first time, when it cannot be loaded: the run goes on without devices.
bool LoadDevices();
// Whether the device library is loaded, without loading it.
bool DevicesLoaded();
// The loaded library's entry points (all null before a successful load).
const DeviceLibrary &Devices();

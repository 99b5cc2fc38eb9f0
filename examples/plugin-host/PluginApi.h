#pragma once

// What a plugin of the example host exports: one C function that hands out its table.

#if defined(_WIN32)
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

struct PluginApi {
    const char* name;
    int (*run)(int input);
    // Set by plugins whose code must outlive the host's use of them (for instance because
    // they registered a callback elsewhere); the host detaches those instead of unloading.
    bool staysResident;
};

// Every plugin: const PluginApi* kx_plugin_create();
// Optional:     const char* kx_plugin_version();

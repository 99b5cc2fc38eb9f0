/*
 * Exports a table for a plugin that stays resident, plus the optional version.
 */
#include "PluginApi.h"

namespace {

int greet(int input) { return input + 1; }

// The host's run(4) gives 5.
const PluginApi api{"greeter", &greet, true};

} // namespace

PLUGIN_EXPORT const PluginApi* kx_plugin_create() { return &api; }

PLUGIN_EXPORT const char* kx_plugin_version() { return "1.2.0"; }

#include "PluginApi.h"

namespace {

int calls = 0;

int count(int input) { return input * 10 + ++calls; }

const PluginApi api{"counter", &count, false};

} // namespace

// No kx_plugin_version: the host shows what a missing entry point looks like.
PLUGIN_EXPORT const PluginApi* kx_plugin_create() { return &api; }

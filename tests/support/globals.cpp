// The process-wide configuration and log of the test programs; tests set them as needed.
#include "foundation/globals.h"

std::unique_ptr<Kestrel::Utils::IConfig> g_config;
std::unique_ptr<Kestrel::Utils::ILog> g_log;

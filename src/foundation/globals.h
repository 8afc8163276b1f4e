// The two process-wide owners of the configuration and the log. Each program's entry point
// (and the test support library) defines them and sets them once, before any other thread
// starts; every component then reads them from any thread.
#pragma once

#include <memory>

#include "foundation/config.h"
#include "foundation/log.h"

extern std::unique_ptr<Kestrel::Utils::IConfig> g_config;
extern std::unique_ptr<Kestrel::Utils::ILog> g_log;

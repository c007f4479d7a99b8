// Engine events on their way to the page: the engine's callback and the UI
// events it sends.
#pragma once

#include <string>

#include "core/engine.h"

namespace bramblet {

// The engine's event callback (installed by load_engine). Safe on any thread;
// events raised before the setup step stored the app handle are dropped.
void on_engine_event(EngineEvent event);

// The relay status text as the page shows it: empty, "connecting",
// "connected" or a sentence.
std::string relay_status_for_page(Engine& engine);

}  // namespace bramblet

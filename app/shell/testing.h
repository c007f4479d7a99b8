// What tests (and diagnostics) may reach inside the shell beyond what the
// program uses: seeing the events sent to the page and running script in a
// window's page. Never used by the program itself.
#pragma once

#include <functional>
#include <string>

#include "app/shell/shell.h"

namespace bramblet::shell::testing {

using EventObserver =
    std::function<void(const std::string& target, const std::string& event, const Json& payload)>;

// Sees every event sent through emit or emit_to, before it is delivered.
void observe_events(const AppHandle& app, EventObserver observer);

// Sees every desktop notification the program asks for.
void observe_notifications(
    const AppHandle& app,
    std::function<void(const std::string& title, const std::string& body)> observer);

// Evaluates a script expression in the page of window label, awaits it when
// it is a promise, and hands its value (through JSON) to done on the GUI
// thread.
void evaluate(const AppHandle& app, const std::string& label, const std::string& expression,
              std::function<void(Outcome)> done);

// The web view of window label (a WebKitWebView*), or null; GUI thread only.
void* web_view_of(const AppHandle& app, const std::string& label);

}  // namespace bramblet::shell::testing

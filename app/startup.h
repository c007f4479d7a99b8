// Program start-up: the shell's builder with the program's handlers, and the
// setup step that brings the engine, the tray and the network up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/shell/shell.h"

namespace bramblet {

// The process's arguments without the program path, as main received them.
void set_launch_arguments(int argc, char** argv);
std::vector<std::string> launch_arguments();

// main's registrations: single instance, login start ("--minimized"), dialogs,
// notifications, the command handler, the window-event handler, setup.
shell::Builder make_builder();

// The setup step, on the GUI thread; an error only from the tray.
std::optional<std::string> setup_app(const shell::AppHandle& app);

// Rewrites the login entry for the running executable when login start is
// enabled; nothing while BRAMBLET_DATA_DIR is set.
void refresh_login_start(const shell::AppHandle& app);

// Binds UDP on the port base and TCP on the next port and starts the network
// threads; a failure is reported (usage error, history, notification) and the
// program goes on without the threads not yet started.
void bring_up_network(const shell::AppHandle& handle, App& app, uint16_t port_base);

// "Could not listen on the network ({}). Is the old Bramblet still running?"
std::string listen_failure_text(const std::string& system_error);

}  // namespace bramblet

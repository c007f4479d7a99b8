// Bramblet: clipboard and file sync between your own devices.
#include <signal.h>

#include <optional>

#include "app/context.h"
#include "app/startup.h"
#include "app/window.h"
#include "core/util/threads.h"

using namespace bramblet;

using shell::stop_program;

int main(int argc, char** argv) {
  // A peer that resets a connection must never end the program.
  signal(SIGPIPE, SIG_IGN);
  set_launch_arguments(argc, argv);

  shell::Builder builder = make_builder();

  std::optional<shell::Context> context;
  std::string failure;
  // The context is generated on a thread with an 8 MiB stack, and any exception text comes back
  // through failure.
  auto thread = JoinableThread::start("", 8 * 1024 * 1024, [&] {
    try {
      context = generate_context();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!thread) stop_program("unable to create thread with 8MiB stack");
  thread->join();
  // No context means generation threw; an empty exception text gets a generic message.
  if (!context)
    stop_program(failure.empty() ? "generated context failed during creation" : failure);

  // The display must open before the application is built.
  if (auto err = shell::init_display()) stop_program("Bramblet failed to start: " + *err);
  shell::AppHandle app = shell::build(std::move(builder), std::move(*context));
  // run ends the process itself, so main never returns.
  shell::run(app, argc, argv, [](shell::AppHandle h, shell::RunEvent& ev) { on_run_event(h, ev); });
}

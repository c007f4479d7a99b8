#include "app/analytics_hooks.h"

#include "core/analytics/analytics.h"

namespace bramblet {

std::shared_ptr<Analytics> start_analytics(const std::filesystem::path& data_dir,
                                           const std::string& version) {
  auto a = load_analytics(data_dir, version);
  if (!analytics_thread(a)) fatal("failed to spawn thread");
  return a;
}

// Tests build an App without analytics: that is the behaviour without
// consent.
std::optional<bool> consent_state(App& app) {
  if (!app.analytics) return std::nullopt;
  return consent_state(*app.analytics);
}

void record_error(App& app, std::string_view code, std::string_view component) {
  if (app.analytics) record_error(*app.analytics, code, component);
}

void record_feature(App& app, std::string_view feature) {
  if (app.analytics) record_feature(*app.analytics, feature);
}

void request_flush(App& app) {
  if (app.analytics) request_flush(*app.analytics);
}

void record_transfer(App& app, const ev::Transfer& t) {
  if (app.analytics) count_transfer(*app.analytics, t.kind, t.direction, t.transport, t.size, t.ok);
}

void flush_usage_on_quit(App& app) {
  if (!app.analytics) return;
  Analytics& a = *app.analytics;
  auto g = a.state.lock();
  if (g->consent != true) return;
  flush_usage(a, *g);
  save_analytics(a, *g);
}

}  // namespace bramblet

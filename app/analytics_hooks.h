// What the desktop program asks of usage analytics. Each works on the App's
// analytics object; an App without one (as tests build it) behaves as if the
// user had never agreed: nothing is recorded, nothing is sent.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"

namespace bramblet {

// load_analytics (data directory, version) plus its uploader thread.
std::shared_ptr<Analytics> start_analytics(const std::filesystem::path& data_dir,
                                           const std::string& version);
// The consent as true or false; nullopt when none was given.
std::optional<bool> consent_state(App& app);
void record_error(App& app, std::string_view code, std::string_view component);
void record_feature(App& app, std::string_view feature);
// The usage counter of one transfer (kind, direction, route, ok), with consent
// only.
void record_transfer(App& app, const ev::Transfer& transfer);
// Wakes the uploader to send what it holds.
void request_flush(App& app);
// "Quit": with consent, the usage counters become events and analytics.json
// is saved.
void flush_usage_on_quit(App& app);

}  // namespace bramblet

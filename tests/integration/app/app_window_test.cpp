// A real window under the display: the program's own start-up in this
// process, its page talking to the program through the bridge, and the
// window's rules (policy, other origins, navigation, closing).
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/command_line.h"
#include "app/context.h"
#include "app/shell/csp.h"
#include "app/shell/internal.h"
#include "app/shell/testing.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/window.h"
#include "core/history.h"
#include "core/settings.h"
#include "support/in_process_program.h"
#include "support/main_context.h"
#include "support/test_support.h"

using bramblet::test::page_eval;
using bramblet::test::pump_for;
using bramblet::test::pump_until;

namespace bramblet {
namespace {

namespace fs = std::filesystem;

// A page the test adds next to ui/: a frame for the other-origin checks. Its
// inline script runs by its digest (a sandboxed frame has an opaque origin,
// which 'self' does not match).
const char* kFrameJs = R"JS(
const report = {
  origin: String(window.origin),
  bridge: typeof window.bramblet,
  handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bramblet),
};
try {
  parent.document.dispatchEvent(new CustomEvent('bramblet:call', { detail: JSON.stringify(
      { kind: 'invoke', cmd: 'change', args: { option: ['paused', false] }, id: 99 }) }));
  report.reachedParent = true;
} catch (e) {
  report.reachedParent = false;
}
parent.postMessage(report, '*');
)JS";
std::string frame_html() {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") + kFrameJs +
         "</script></head><body></body></html>";
}

struct TestAssets {
  std::vector<std::string> keys;
  std::vector<std::vector<uint8_t>> stored;
  std::vector<size_t> plain;
  std::vector<shell::Asset> entries;

  void add(const std::string& key, const std::string& body) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
    size_t n = out.size();
    BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, body.size(),
                          reinterpret_cast<const uint8_t*>(body.data()), &n, out.data());
    out.resize(n);
    keys.push_back(key);
    stored.push_back(std::move(out));
    plain.push_back(body.size());
  }
  shell::AssetTable table() {
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    entries.clear();
    for (size_t i : order) entries.push_back({keys[i], stored[i], plain[i]});
    return {entries.data(), entries.size()};
  }
};

// invoke from the page, answered as {ok, value}.
Json invoke(const shell::AppHandle& h, const std::string& label, const std::string& call) {
  return page_eval(h, label,
                   "window.bramblet." + call +
                       ".then((v) => ({ ok: true, value: v === undefined ? null : v }), "
                       "(e) => ({ ok: false, value: e }))");
}

bool wait_ready(const shell::AppHandle& h, const std::string& label) {
  return pump_until(
      [&] {
        pump_for(50);
        return page_eval(h, label, "document.readyState === 'complete' && !!window.bramblet") ==
               true;
      },
      15000);
}

// The visible window titled title that shows a web view.
GtkWindow* toplevel_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_title(w), title) == 0 &&
        GTK_IS_BIN(w) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))))
      found = w;
  }
  g_list_free(list);
  return found;
}

// The colour of the page at (x, y) of the web view's visible part, as the
// web process painted it; nullopt when no snapshot came.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::optional<Rgb> painted_pixel(GtkWidget* widget, int x, int y) {
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(widget), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        s->done = true;
      },
      &shot);
  if (!pump_until([&] { return shot.done; }) || !shot.surface) return std::nullopt;
  std::optional<Rgb> out;
  cairo_surface_flush(shot.surface);
  if (cairo_surface_get_type(shot.surface) == CAIRO_SURFACE_TYPE_IMAGE && x >= 0 && y >= 0 &&
      x < cairo_image_surface_get_width(shot.surface) &&
      y < cairo_image_surface_get_height(shot.surface)) {
    const unsigned char* row = cairo_image_surface_get_data(shot.surface) +
                               y * cairo_image_surface_get_stride(shot.surface);
    uint32_t px;
    memcpy(&px, row + 4 * x, 4);
    out = Rgb{int((px >> 16) & 255), int((px >> 8) & 255), int(px & 255)};
  }
  cairo_surface_destroy(shot.surface);
  return out;
}

// The page processes this test started (through the web view).
std::vector<pid_t> page_processes() {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> named;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = test::read_file(e.path() / "stat");
    } catch (...) {
      continue;
    }
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    if (comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') named.push_back(pid);
  }
  std::vector<pid_t> mine;
  for (pid_t pid : named) {
    for (pid_t p = pid; p > 1 && parent.count(p); p = parent[p]) {
      if (parent[p] == getpid()) {
        mine.push_back(pid);
        break;
      }
    }
  }
  return mine;
}

std::string net_namespace(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

TEST(Window, PageBridgeAndRules) {
  test::TempDir dir;
  ASSERT_NE(test::keep_program_in(dir.path()), 0);
  if (shell::init_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // Stored devices without a sync key: the page lists them, and nothing is
  // announced (hellos need a key).
  Settings stored = default_settings();
  stored.device_name = "Test desk";
  stored.peers = {{"5f0c2a4e-8b1d-4c3a-9e7f-1a2b3c4d5e6f", "Phone", "android", "", 0},
                  {"0a1b2c3d-4e5f-4607-8899-aabbccddeeff", "Laptop <b>", "linux", "", 0}};
  ASSERT_TRUE(save_settings(stored, dir / "data").ok());

  // The real context, its page files from ui/ plus the test's frame.
  shell::Context ctx = generate_context();
  TestAssets assets;
  fs::path ui = fs::path(BRAMBLET_SOURCE_DIR) / "ui";
  for (auto& e : fs::recursive_directory_iterator(ui))
    if (e.is_regular_file())
      assets.add("/" + e.path().lexically_relative(ui).generic_string(), test::read_file(e.path()));
  assets.add("/frame.html", frame_html());
  ctx.assets = assets.table();
  std::string frame_js = kFrameJs;
  ctx.page_script_hashes.push_back(
      {"/frame.html",
       {shell::sha256_hash_source(
           {reinterpret_cast<const uint8_t*>(frame_js.data()), frame_js.size()})}});

  shell::Builder builder = make_builder();
  builder.single_instance = nullptr;  // this test process is no single instance
  shell::AppHandle handle = shell::build(std::move(builder), std::move(ctx));

  int refused_exits = 0;
  bool steps_ran = false;
  auto steps = [&](const shell::AppHandle& h) {
    steps_ran = true;
    AppPtr app = app_state(h);
    Engine& engine = *app->engine;

    // The first run opens the window; its page loads the snapshot through the
    // bridge, which ends the first run.
    ASSERT_TRUE(pump_until([&] { return h.has_window("main"); }));
    ASSERT_TRUE(wait_ready(h, "main"));
    // Violations from here on are recorded; the page's own files loading
    // (styles, fonts, mark, script) shows that none were refused before.
    page_eval(
        h, "main",
        "(() => { window.violations = []; document.addEventListener('securitypolicyviolation',"
        " (e) => window.violations.push(e.violatedDirective + ' ' + e.blockedURI)); return 1; "
        "})()");
    ASSERT_TRUE(pump_until([&] {
      pump_for(50);
      return page_eval(h, "main", "document.getElementById('version').textContent") == "1.0.0";
    }));
    EXPECT_TRUE(settings_snapshot(engine).first_run_done);
    Json page =
        page_eval(h, "main",
                  "({ device: document.getElementById('device-name').value,"
                  "   peers: [...document.querySelectorAll('#peers h2')].map((e) => e.textContent),"
                  "   setup: !document.getElementById('setup').hidden,"
                  "   w: innerWidth, h: innerHeight, href: location.href })");
    EXPECT_EQ(page["device"], "Test desk");
    EXPECT_EQ(dump_compact(page["peers"]), R"(["Laptop <b>","Phone"])");
    EXPECT_EQ(page["setup"], true);  // no sync key yet
    EXPECT_EQ(page["w"], 940);
    EXPECT_EQ(page["h"], 660);
    EXPECT_EQ(page["href"], "bramblet://localhost/index.html");
    GtkWindow* win = toplevel_titled("Bramblet");
    ASSERT_TRUE(win);
    int w = 0, hgt = 0;
    gtk_window_get_size(win, &w, &hgt);
    EXPECT_EQ(w, 940);
    EXPECT_EQ(hgt, 660);
    Json loaded = page_eval(h, "main",
                            "document.fonts.ready.then(() => ({"
                            "  sheets: document.styleSheets.length,"
                            "  bg: getComputedStyle(document.body).backgroundColor,"
                            "  font: [...document.fonts].some((f) => f.status === 'loaded'),"
                            "  mark: document.querySelector('.tile img').naturalWidth > 0 }))");
    EXPECT_EQ(dump_compact(loaded),
              R"J({"sheets":2,"bg":"rgb(247, 248, 252)","font":true,"mark":true})J");

    // The first run's overlay: the consent question declined and the three
    // questions passed as a user would, which closes it for good.
    auto gate_step = [&] {
      pump_for(50);
      return page_eval(h, "main",
                       "(() => { const g = document.getElementById('gate');"
                       " if (g.hidden) return 'closed';"
                       " const s = g.querySelector('section[data-step]:not([hidden])');"
                       " return s ? s.dataset.step : ''; })()");
    };
    ASSERT_TRUE(pump_until([&] { return gate_step() == "consent"; }));
    page_eval(h, "main", "(() => { document.getElementById('consent-no').click(); return 1; })()");
    for (std::string step : {"use_case", "devices", "network"}) {
      ASSERT_TRUE(pump_until([&] { return gate_step() == step; })) << step;
      page_eval(h, "main",
                "(() => { document.querySelector('#gate section[data-step=" + step +
                    "] button.next').click(); return 1; })()");
    }
    ASSERT_TRUE(pump_until([&] { return gate_step() == "closed"; }));
    EXPECT_TRUE(settings_snapshot(engine).onboarded);

    // Engine events and the shell's own events reach the page.
    append_history(engine, "info", "Hello from the test");
    EXPECT_TRUE(pump_until([&] {
      pump_for(50);
      return page_eval(h, "main", "document.querySelector('#history .text')?.textContent ?? ''") ==
             "Hello from the test";
    }));
    fs::path staged = dir / "staged report.pdf";
    app->staged.lock()->push_back(staged);
    h.emit_to("main", "staged", nullptr);
    auto staged_list = [&] {
      pump_for(50);
      return page_eval(h, "main",
                       "document.getElementById('view-send').hidden ? 'hidden' : "
                       "[...document.querySelectorAll('#staged .text')].map((e) => e.textContent)"
                       ".join('|')");
    };
    EXPECT_TRUE(pump_until([&] { return staged_list() == staged.string(); }));
    h.emit_to("main", "drag-drop", Json{{"paths", Json::array({"/tmp/dropped.png"})}});
    EXPECT_TRUE(pump_until([&] { return staged_list() == staged.string() + "|/tmp/dropped.png"; }));

    // A held clip's banner and a received file's row whose text wraps: their
    // buttons sit in rows beside text that could squeeze them.
    append_history(
        engine, "received",
        "Received a-quarterly-report-with-a-long-name-that-wraps-in-its-row.pdf "
        "(12.4 MB) from Laptop",
        (dir / "a-quarterly-report-with-a-long-name-that-wraps-in-its-row.pdf").string());
    // Held in the program's state too, as a received clip is: the page reloads
    // its state whenever its window gains focus, which can come at any moment
    // on a busy display, and that reload must show the same banner.
    *app->held.lock() = ev::ClipReceived{"Laptop", "text/plain", {'h', 'i'}};
    h.emit_to("main", "held", "Laptop");
    EXPECT_TRUE(pump_until([&] {
      pump_for(50);
      return page_eval(h, "main",
                       "!document.getElementById('banner').hidden &&"
                       " document.querySelectorAll('#history button').length === 1") == true;
    }));

    // Every view, light and dark; with BRAMBLET_SCREENSHOT_DIR set, each is
    // also shot from the display.
    const char* shots = getenv("BRAMBLET_SCREENSHOT_DIR");
    for (bool dark : {false, true}) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
      EXPECT_TRUE(pump_until([&] {
        pump_for(50);
        return page_eval(h, "main", "matchMedia('(prefers-color-scheme: dark)').matches") == dark;
      })) << "dark "
          << dark;
      EXPECT_EQ(page_eval(h, "main", "getComputedStyle(document.body).backgroundColor"),
                dark ? "rgb(9, 12, 22)" : "rgb(247, 248, 252)");
      for (const char* view : {"devices", "send", "activity", "settings"}) {
        page_eval(h, "main",
                  std::string("(() => { document.querySelector('nav [data-view=") + view +
                      "]').click(); return 1; })()");
        // What is on screen in the middle of the view's heading is the view's
        // own, not an overlay's or another view's.
        EXPECT_EQ(
            page_eval(h, "main",
                      std::string("(() => { const v = document.getElementById('view-") + view +
                          "'); const r = v.querySelector('h1').getBoundingClientRect();"
                          " const at = document.elementFromPoint(r.left + r.width / 2,"
                          " r.top + r.height / 2); return !!at && v.contains(at); })()"),
            true)
            << view << (dark ? " dark" : " light");
        // Every button is as wide as its whole label needs, measured on an
        // unconstrained copy beside it (a device's name, which its button
        // carries as a tooltip, is the one label that may be cut).
        EXPECT_EQ(dump_compact(page_eval(
                      h, "main",
                      "[...document.querySelectorAll('main .btn')].filter((b) => {"
                      " if (!b.checkVisibility() || b.title) return false;"
                      " const free = b.cloneNode(true);"
                      " free.style.cssText = 'position: absolute; max-width: none; width: auto';"
                      " b.parentNode.append(free);"
                      " const need = free.getBoundingClientRect().width; free.remove();"
                      " return b.getBoundingClientRect().width + 0.5 < need;"
                      " }).map((b) => b.textContent)")),
                  "[]")
            << view << (dark ? " dark" : " light");
        if (!shots) continue;
        // The web process paints on its own time: two frames, then a pause.
        page_eval(
            h, "main",
            "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
        pump_for(1500);
        std::string file =
            (fs::path(shots) / (std::string(view) + (dark ? "-dark" : "-light") + ".png")).string();
        gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                         const_cast<gchar*>("root"), file.data(), nullptr};
        gint status = 0;
        EXPECT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                 nullptr, nullptr, &status, nullptr) &&
                    status == 0)
            << file;
      }
      // An unticked checkbox is painted in the scheme's surface colour, not
      // the engine's own white.
      Json box = page_eval(h, "main",
                           "(() => { const b = document.querySelector('[data-option=paused]');"
                           " b.scrollIntoView({ block: 'center' }); const r ="
                           " b.getBoundingClientRect(); return { checked: b.checked,"
                           " x: Math.round(r.left + r.width / 2), y: Math.round(r.top +"
                           " r.height / 2) }; })()");
      ASSERT_EQ(box["checked"], false);
      page_eval(
          h, "main",
          "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))");
      pump_for(300);
      std::optional<Rgb> px =
          painted_pixel(static_cast<GtkWidget*>(shell::testing::web_view_of(h, "main")),
                        box["x"].get<int>(), box["y"].get<int>());
      ASSERT_TRUE(px.has_value());
      Rgb want = dark ? Rgb{0x11, 0x16, 0x26} : Rgb{0xFF, 0xFF, 0xFF};
      EXPECT_LE(std::abs(px->r - want.r) + std::abs(px->g - want.g) + std::abs(px->b - want.b), 24)
          << (dark ? "dark" : "light") << ": " << px->r << "," << px->g << "," << px->b;
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_EQ(dump_compact(page_eval(h, "main", "window.violations")), "[]");

    // Commands from the page: answers and refusals as the page sees them.
    Json r = invoke(h, "main", "invoke('Snapshot')");
    EXPECT_EQ(dump_compact(r), R"({"ok":false,"value":"Command Snapshot not found"})");
    r = invoke(h, "main", "invoke('change', new Uint8Array([1, 2]))");
    EXPECT_EQ(r["value"],
              "invalid args `option` for command `change`: command change expected a value for "
              "key option but the IPC call used a bytes payload");
    r = invoke(h, "main", "invoke('fix_firewall', {})");
    EXPECT_EQ(dump_compact(r),
              R"({"ok":false,"value":"Allow UDP 47820 and TCP 47821 in your firewall."})");
    r = invoke(h, "main", "invoke('change', { option: { name: 'paused', value: true } })");
    EXPECT_EQ(dump_compact(r), R"({"ok":true,"value":null})");
    EXPECT_TRUE(app->paused);
    r = invoke(h, "main", "invoke('snapshot')");
    EXPECT_EQ(r["value"]["options"]["paused"], true);
    EXPECT_EQ(r["value"]["version"], "1.0.0");
    // A launch with paths stages them and tells the page; an argument that is
    // not UTF-8 is dropped, so the snapshot still loads.
    test::write_file(dir / "report.pdf", "x");
    test::write_file(dir / "\xff.bin", "x");
    r = page_eval(h, "main",
                  "window.bramblet.listen('staged', (e) => { window.stagedSeen = e.payload; })"
                  ".then(() => true)");
    EXPECT_EQ(r, true);
    Json before = invoke(h, "main", "invoke('snapshot')")["value"]["staged"];
    ASSERT_TRUE(before.is_array());
    EXPECT_TRUE(handle_args(h, {"report.pdf", "\xff.bin"}, dir.path().string()));
    EXPECT_TRUE(pump_until([&] {
      pump_for(50);
      return page_eval(h, "main", "window.stagedSeen === null") == true;
    }));
    r = invoke(h, "main", "invoke('snapshot')");
    before.push_back((dir / "report.pdf").string());
    EXPECT_EQ(r["value"]["staged"], before);
    // Every UI event of the engine-event bridge reaches the page's listeners
    // (sync is paused here, so a received clip is held).
    app->held.lock()->reset();
    r = page_eval(h, "main",
                  "Promise.all(['peers', 'relay', 'history', 'progress', 'held'].map((n) =>"
                  " window.bramblet.listen(n, (e) => (window.seen = window.seen || []).push([n,"
                  " e.payload])))).then(() => true)");
    EXPECT_EQ(r, true);
    engine.emit(ev::Progress{"big.iso", 1, 2, true});
    engine.emit(ev::PeersChanged{});
    engine.emit(ev::ClipReceived{"Laptop", "text/plain", {'h', 'i'}});
    EXPECT_TRUE(pump_until([&] {
      pump_for(50);
      return page_eval(h, "main", "(window.seen || []).length >= 5") == true;
    }));
    r = page_eval(h, "main",
                  // The relay thread may raise its own peers and relay events
                  // meanwhile: the first of each kind is compared.
                  "['progress', 'peers', 'relay', 'history', 'held'].map((n) => {"
                  " const p = window.seen.find(([m]) => m === n)[1];"
                  " return n === 'history' ? [n, p.kind, p.text] : n === 'peers' ?"
                  " [n, Array.isArray(p)] : n === 'relay' ? [n, typeof p] : [n, p]; })");
    EXPECT_EQ(dump_compact(r),
              R"([["progress",{"label":"big.iso","done":1,"total":2,"finished":true}],)"
              R"(["peers",true],["relay","string"],)"
              R"(["history","clip","Clipboard from Laptop is waiting"],["held","Laptop"]])");
    EXPECT_TRUE(*app->held.lock());

    // The page's own emit comes back to its listeners.
    r = page_eval(
        h, "main",
        "new Promise((resolve) => { window.bramblet.listen('ping', (e) => resolve(e.payload))"
        ".then(() => window.bramblet.emit('ping', { n: 1 })); })");
    EXPECT_EQ(dump_compact(r), R"({"n":1})");

    // The policy holds: an inline script does not run.
    r = page_eval(h, "main",
                  "(() => { const s = document.createElement('script');"
                  " s.textContent = 'window.inlineRan = true'; document.head.appendChild(s);"
                  " return window.inlineRan === undefined; })()");
    EXPECT_EQ(r, true);

    // Frames. The page holds none: neither a frame of our own page nor one
    // of an opaque origin loads, so their scripts (which try to pause sync
    // through the top document) never run.
    r = page_eval(h, "main",
                  "new Promise((resolve) => {"
                  "  const seen = [];"
                  "  window.addEventListener('message', (e) => seen.push(e.data));"
                  "  const own = document.createElement('iframe'); own.src = 'frame.html';"
                  "  const boxed = document.createElement('iframe'); boxed.src = 'frame.html';"
                  "  boxed.setAttribute('sandbox', 'allow-scripts');"
                  "  const inline = document.createElement('iframe');"
                  "  inline.srcdoc = '<p>inline</p>';"
                  "  document.body.append(own, boxed, inline);"
                  "  setTimeout(() => resolve({ seen, own: own.contentDocument ? "
                  "      own.contentDocument.URL : null, inline: inline.contentDocument ? "
                  "      inline.contentDocument.body.textContent : null }), 3000); })");
    EXPECT_EQ(r["seen"], Json::array());
    EXPECT_NE(r["own"], "bramblet://localhost/frame.html");
    EXPECT_NE(r["inline"], "inline");
    pump_for(300);
    EXPECT_TRUE(app->paused);
    // An empty frame of our origin (no load, so no policy stops it) is the
    // most any other script of our origin could be: it sees no message
    // handler, and calls it sends through the top document, or a request for
    // the bridge's channel, go nowhere.
    r = page_eval(
        h, "main",
        "new Promise((resolve) => {"
        "  const f = document.createElement('iframe'); document.body.appendChild(f);"
        "  const w = f.contentWindow;"
        "  const call = (id) => new w.CustomEvent('bramblet:call', { detail: JSON.stringify("
        "      { kind: 'invoke', cmd: 'change', args: { option: ['paused', false] }, id }) });"
        "  w.parent.document.dispatchEvent(call(98));"
        "  document.dispatchEvent(call(99));"
        "  let port = null;"
        "  w.parent.document.addEventListener('bramblet:port', (e) => { port = e.relatedTarget; });"
        "  w.parent.document.dispatchEvent(new w.Event('bramblet:want-port'));"
        "  setTimeout(() => resolve({ port: port !== null, handler: !!(w.webkit &&"
        "      w.webkit.messageHandlers && w.webkit.messageHandlers.bramblet) }), 500); })");
    EXPECT_EQ(dump_compact(r), R"({"port":false,"handler":false})");
    pump_for(300);
    EXPECT_TRUE(app->paused);
    EXPECT_EQ(invoke(h, "main", "invoke('snapshot')")["value"]["options"]["paused"], true);

    // Another window with our own page: no commands, no event operations.
    shell::WindowConfig other = main_window_config();
    other.label = "other";
    ASSERT_FALSE(h.create_window(other));
    ASSERT_TRUE(wait_ready(h, "other"));
    r = invoke(h, "other", "invoke('snapshot')");
    EXPECT_EQ(dump_compact(r),
              R"({"ok":false,"value":"Command snapshot not allowed on window other"})");
    r = invoke(h, "other", "listen('history', () => {})");
    EXPECT_EQ(dump_compact(r),
              R"({"ok":false,"value":"event.listen not allowed on window other"})");
    EXPECT_EQ(h.create_window(main_window_config()),
              std::optional<std::string>("a window with label `main` already exists"));
    h.close_window("other");
    ASSERT_TRUE(pump_until([&] { return !h.has_window("other"); }));

    // Navigation away and new windows are refused.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 4);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string away = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    r = page_eval(h, "main",
                  "(() => { const w = window.open('" + away + "'); return w === null; })()");
    EXPECT_EQ(r, true);
    page_eval(h, "main", "(() => { location.href = '" + away + "'; return 1; })()");
    pump_for(1500);
    EXPECT_EQ(page_eval(h, "main", "location.href"), "bramblet://localhost/index.html");
    // Nor to an empty page, which would leave the window blank and bridgeless.
    page_eval(h, "main", "(() => { location.href = 'about:blank'; return 1; })()");
    pump_for(1500);
    EXPECT_EQ(page_eval(h, "main", "location.href"), "bramblet://localhost/index.html");
    EXPECT_EQ(page_eval(h, "main", "typeof window.bramblet"), "object");
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    close(listener);
    EXPECT_TRUE(toplevel_titled("Bramblet"));

    // Choosers: from a blocking worker (the dialog lives on the GUI thread and
    // the worker waits) and from the GUI thread with a callback.
    auto chooser = [] {
      GtkWidget* found = nullptr;
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
          found = GTK_WIDGET(l->data);
      g_list_free(list);
      return found;
    };
    std::optional<shell::Outcome> picked;
    h.run_blocking(
        [h] {
          shell::PickOptions folder;
          folder.folder = true;
          Json list = Json::array();
          for (auto& p : h.pick_blocking(folder)) list.push_back(p);
          return shell::Outcome::success(list);
        },
        [&](shell::Outcome o) { picked = o; });
    ASSERT_TRUE(pump_until([&] { return chooser() != nullptr; }));
    fs::path chosen = dir / "chosen";
    fs::create_directories(chosen);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser()), chosen.c_str());
    pump_for(300);
    gtk_dialog_response(GTK_DIALOG(chooser()), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return picked.has_value(); }));
    EXPECT_EQ(dump_compact(picked->value), dump_compact(Json::array({chosen.string()})));

    std::optional<std::vector<std::string>> cancelled;
    shell::PickOptions files;
    files.multiple = true;
    h.pick(files, [&](std::vector<std::string> paths) { cancelled = paths; });
    ASSERT_TRUE(pump_until([&] { return chooser() != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(chooser()), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return cancelled.has_value(); }));
    EXPECT_TRUE(cancelled->empty());

    // The browser's own menu is not offered: only text editing stays.
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                   WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_COPY));
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(
                                         WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
    shell::keep_editing_items(menu);
    ASSERT_EQ(webkit_context_menu_get_n_items(menu), 1u);
    EXPECT_EQ(webkit_context_menu_item_get_stock_action(
                  webkit_context_menu_get_item_at_position(menu, 0)),
              WEBKIT_CONTEXT_MENU_ACTION_COPY);
    g_object_unref(menu);
    // And no inspector in a build not made for developing the page.
    auto* view = WEBKIT_WEB_VIEW(shell::testing::web_view_of(h, "main"));
    ASSERT_TRUE(view);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));

    // The page runs in WebKit's sandbox where the system allows it: its
    // process has no network of its own.
    auto pages = page_processes();
    ASSERT_FALSE(pages.empty());
    if (shell::web_sandbox_available()) {
      for (pid_t pid : pages) EXPECT_NE(net_namespace(pid), net_namespace(getpid())) << pid;
    }

    // A page process that dies (a crash, the out-of-memory killer) does not
    // leave the window blank: the page loads again and fetches its state.
    EXPECT_EQ(page_eval(h, "main", "window.beforeCrash = 1"), 1);
    for (pid_t pid : pages) kill(pid, SIGKILL);
    ASSERT_TRUE(pump_until(
        [&] {
          pump_for(100);
          return page_eval(h, "main",
                           "window.beforeCrash === undefined && !!window.bramblet && "
                           "document.getElementById('version').textContent === '1.0.0'") == true;
        },
        30000));
    EXPECT_EQ(invoke(h, "main", "invoke('snapshot')")["value"]["options"]["paused"], true);

    // Closing the window leaves the program running; opening makes a new one.
    // Two quick opens (a double click, two launches) make one window.
    std::vector<std::string> notices;
    shell::testing::observe_notifications(h,
                                          [&](const std::string& title, const std::string& body) {
                                            notices.push_back(title + ": " + body);
                                          });
    h.close_window("main");
    ASSERT_TRUE(pump_until([&] { return !h.has_window("main"); }));
    EXPECT_EQ(refused_exits, 1);
    pump_for(200);
    open_main_window(h);
    open_main_window(h);
    // Both openers get to ask the GUI thread before it answers either.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(pump_until([&] { return h.has_window("main"); }));
    ASSERT_TRUE(wait_ready(h, "main"));
    pump_for(500);
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_EQ(invoke(h, "main", "invoke('snapshot')")["value"]["options"]["paused"], true);
  };

  // The tray's "Quit" after the steps ends the program with 0.
  int code = test::run_steps(handle, steps, [&](const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::ExitRequested && ev.prevented) refused_exits++;
  });
  EXPECT_TRUE(steps_ran);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace bramblet

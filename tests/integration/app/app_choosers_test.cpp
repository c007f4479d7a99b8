// The pick and download-folder commands with the real GTK chooser, driven
// the way a user would: wait for it to open, choose, accept or cancel.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <set>

#include "core/settings.h"
#include "support/command_calls.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using test::show;

// The chooser dialog now on screen, if any.
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(all);
  return found;
}

class Choosers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
    cmd.start(dir / "data", /*dialogs=*/true);
    fs::create_directories(here / "album");
    fs::create_directories(here / "caf\xe9");  // not UTF-8
    test::write_file(here / "two/a.txt", "a");
    test::write_file(here / "two/b b.txt", "b");
  }

  // Waits for the chooser, opens `folder` in it, selects `names` there and
  // answers it with response. A chooser that takes several files gets all
  // of the folder (selecting one file by one would move its cursor and drop
  // the others), so such a folder holds just those files.
  void answer(const fs::path& folder, const std::vector<std::string>& names, int response) {
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(test::pump_until([&] { return (dialog = open_chooser()) != nullptr; }));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), nullptr);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    std::set<std::string> want;
    for (auto& n : names) want.insert((folder / n).string());
    // The folder loads in the background, and a selection made before it has
    // loaded may not hold: select again until the choice is the one asked.
    int round = 0;
    EXPECT_TRUE(test::pump_until([&] {
      GSList* chosen = gtk_file_chooser_get_filenames(chooser);
      std::set<std::string> got;
      for (GSList* f = chosen; f; f = f->next) got.insert(static_cast<char*>(f->data));
      g_slist_free_full(chosen, g_free);
      if (got == want) return true;
      if (++round % 50 == 0) {
        if (gtk_file_chooser_get_select_multiple(chooser))
          gtk_file_chooser_select_all(chooser);
        else
          for (auto& n : names) gtk_file_chooser_select_filename(chooser, (folder / n).c_str());
      }
      return false;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  }

  shell::Outcome call_and_answer(const std::string& name, Json args,
                                 const std::vector<std::string>& names, int response,
                                 const fs::path& folder = {}) {
    auto slot = cmd.send(name, std::move(args));
    answer(folder.empty() ? here : folder, names, response);
    if (!test::pump_until([&] { return slot->has_value(); }))
      return shell::Outcome::failure("<no answer>");
    return **slot;
  }

  test::TempDir dir;
  fs::path here = dir / "files";
  test::CommandDriver cmd;
};

TEST_F(Choosers, PickGivesTheChosenPathsOrNothing) {
  auto o = call_and_answer("pick", Json{{"folder", false}}, {"a.txt", "b b.txt"},
                           GTK_RESPONSE_ACCEPT, here / "two");
  ASSERT_TRUE(o.ok) << show(o);
  std::vector<std::string> got = o.value.get<std::vector<std::string>>();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{(here / "two/a.txt").string(),
                                           (here / "two/b b.txt").string()}));

  EXPECT_EQ(show(call_and_answer("pick", Json{{"folder", true}}, {"album"}, GTK_RESPONSE_ACCEPT)),
            "ok " + dump_compact(Json::array({(here / "album").string()})));
  EXPECT_EQ(show(call_and_answer("pick", Json{{"folder", false}}, {"a.txt", "b b.txt"},
                                 GTK_RESPONSE_CANCEL, here / "two")),
            "ok []");
  EXPECT_EQ(show(call_and_answer("pick", Json{{"folder", true}}, {"caf\xe9"}, GTK_RESPONSE_ACCEPT)),
            "error path contains invalid UTF-8 characters");
  // Nothing is staged or stored.
  EXPECT_TRUE(cmd.app->staged.lock()->empty());

  // A refused argument opens no chooser.
  auto refused = cmd.send("pick", Json{{"folder", "true"}});
  ASSERT_TRUE(test::pump_until([&] { return refused->has_value(); }));
  EXPECT_EQ(show(**refused),
            "error invalid args `folder` for command `pick`: invalid type: string \"true\", "
            "expected a boolean");
  test::pump_until([] { return false; }, 300);
  EXPECT_EQ(open_chooser(), nullptr);
}

TEST_F(Choosers, DownloadFolderIsStoredAsText) {
  std::string before = settings_snapshot(*cmd.engine).download_folder;
  EXPECT_EQ(show(call_and_answer("choose_download_folder", Json::object(), {"album"},
                                 GTK_RESPONSE_CANCEL)),
            "ok null");
  EXPECT_EQ(settings_snapshot(*cmd.engine).download_folder, before);

  std::string album = (here / "album").string();
  EXPECT_EQ(show(call_and_answer("choose_download_folder", Json::object(), {"album"},
                                 GTK_RESPONSE_ACCEPT)),
            "ok " + dump_compact(album));
  EXPECT_EQ(settings_snapshot(*cmd.engine).download_folder, album);
  auto file = parse_settings(test::read_file(cmd.engine->data_dir / "settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->download_folder, album);

  // Bytes that are not UTF-8 become U+FFFD in the stored text.
  std::string lossy = (here / "caf\xef\xbf\xbd").string();
  EXPECT_EQ(show(call_and_answer("choose_download_folder", Json::object(), {"caf\xe9"},
                                 GTK_RESPONSE_ACCEPT)),
            "ok " + dump_compact(lossy));
  EXPECT_EQ(settings_snapshot(*cmd.engine).download_folder, lossy);
}

}  // namespace
}  // namespace bramblet

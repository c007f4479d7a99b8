// Native file and folder choosers.
#include "app/shell/internal.h"

namespace bramblet::shell {

namespace {

// Owns the dialog's reference and the callback from show until the response, and reaches the
// handler as its data pointer.
struct Chooser {
  GtkFileChooserNative* native;
  std::function<void(std::vector<std::string>)> done;
};

void on_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(c->native));
    for (GSList* f = files; f; f = f->next) {
      // Only local paths: remote locations have none.
      if (gchar* p = g_file_get_path(G_FILE(f->data))) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    // The list and each GFile in it are released; only the copied path strings are kept.
    g_slist_free_full(files, g_object_unref);
  }
  // The callback is moved out and the chooser freed first, so nothing of it is touched while done
  // runs; done gets an empty list on cancel or any other response.
  auto done = std::move(c->done);
  g_object_unref(c->native);
  delete c;
  done(std::move(paths));
}

}  // namespace

void run_chooser(const PickOptions& options, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action =
      options.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), nullptr, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
  // Keeps the choice to files with local paths, which g_file_get_path reads below.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
  auto* c = new Chooser{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace bramblet::shell

/*
 * Each download the context starts gets a decide-destination handler. The handler puts the file in
 * the user's download folder under a free name, claimed in the shared ClaimedNames so other
 * downloads cannot get it, and forbids overwriting.
 */
#include "platform/window/downloads.h"

#include <filesystem>

#include "platform/dialog_options.h"

namespace qv::window {

namespace {
gboolean decide_destination(WebKitDownload* download, const gchar* suggested, gpointer handed_out) {
  const gchar* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // g_get_user_special_dir returns null when no download folder is set, so the home folder's
  // Downloads is used instead.
  std::filesystem::path folder = special ? special : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  // With ec, a failure to create the folder does not throw, and the download goes on.
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path target =
      static_cast<ClaimedNames*>(handed_out)
          ->claim_chosen([&](const ClaimedNames::Held& held) {
            // held tells whether a candidate path is already claimed, so free_download_path passes
            // over names given to other downloads. A null suggestion becomes empty.
            return free_download_path(folder, suggested ? suggested : "",
                                      [&](const std::filesystem::path& p) { return held(p.string()); })
                .string();
          })
          .keep();
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    // Returning TRUE marks the destination as decided, even when the download was cancelled.
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer handed_out) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), handed_out);
}
}  // namespace

void watch_downloads(WebKitWebContext* context, ClaimedNames& handed_out) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &handed_out);
}

}  // namespace qv::window

/*
 * Serves the embedded files from a table built once from the assets: each request's path is looked
 * up in it and answered with the file's bytes or a 404. A shared pointer keeps the table alive.
 * The scheme registration holds one reference, freed by WebKit's destroy notify, and each 200
 * response holds another. So the bytes stay valid while WebKit reads them, even after the context
 * is gone. FinishWithBytes builds every response, found or not.
 */
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "platform/linux/asset_scheme.h"
#include "platform/page_bridge.h"

namespace quorinth::platform {
namespace {

// The embedded files by path. Shared with every response that streams one, so
// the bytes live as long as WebKit reads them.
struct AssetFile {
  std::string mimeType;
  std::string data;
};
using AssetTable = std::unordered_map<std::string, AssetFile>;
using AssetsRef = std::shared_ptr<const AssetTable>;

// Wraps the bytes in a stream whose length is given up front. The caller keeps its own reference
// to `bytes` and releases it after this returns. The response and stream references taken here are
// dropped once the request has been finished with them.
void FinishWithBytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& mimeType, int status,
                     const char* reason) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mimeType.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Serve(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the AssetsRef allocated at registration, which lives until the scheme's destroy
  // notify deletes it.
  const AssetsRef& assets = *static_cast<AssetsRef*>(data);
  const std::string path = bridge::AssetPath(bridge::kWebKit, webkit_uri_scheme_request_get_uri(request));
  const auto found = assets->find(path);
  if (found == assets->end()) {
    log::Printf("Warning: the page asked for a file that is not embedded: {}", path);
    static constexpr std::string_view kNotFound = "not found";
    // Static bytes need no free function because the literal lives for the whole run.
    GBytes* bytes = g_bytes_new_static(kNotFound.data(), kNotFound.size());
    FinishWithBytes(request, bytes, "text/plain", 404, "Not Found");
    g_bytes_unref(bytes);
    return;
  }
  const std::string& content = found->second.data;
  // No copy is made: the GBytes points into the table's string. Its free function deletes a fresh
  // AssetsRef, so the table outlives every stream still reading from it.
  GBytes* bytes = g_bytes_new_with_free_func(
      content.data(), content.size(), [](gpointer hold) { delete static_cast<AssetsRef*>(hold); },
      new AssetsRef(assets));
  FinishWithBytes(request, bytes, found->second.mimeType, 200, "OK");
  g_bytes_unref(bytes);
}

}  // namespace

void ServeAssets(WebKitWebContext* context, const std::vector<Asset>& assets) {
  auto table = std::make_shared<AssetTable>();
  // Each asset's data is copied into the table. When two assets share a path, the later one
  // replaces the earlier.
  for (const Asset& asset : assets) (*table)[asset.path] = {asset.mimeType, std::string(asset.data)};
  webkit_web_context_register_uri_scheme(context, kAssetScheme, &Serve, new AssetsRef(std::move(table)),
                                         [](gpointer data) { delete static_cast<AssetsRef*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace quorinth::platform

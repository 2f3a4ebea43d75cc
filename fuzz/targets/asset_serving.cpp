/*
 * Feeds arbitrary request strings to the asset server and checks that each one is answered: a
 * known path with its own record, anything else with /index.html, and only HTML responses carry a
 * CSP.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "installer_config/app_config.hpp"
#include "shell/asset_server.hpp"

// Request paths come from the page's address; every one must be answered from the table.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, so each run only pays for serve.
  static const kobrethun::shell::Assets assets = kobrethun::config::embedded_assets();
  static const kobrethun::shell::AssetServer server(assets,
                                                    std::string(kobrethun::config::PAGE_CSP));
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto response = server.serve(request);
  FUZZ_CHECK(response.has_value());
  // The query or fragment is cut before matching, so "/a.js?v=2#x" is compared as "/a.js".
  const std::string_view path = request.substr(0, request.find_first_of("?#"));
  bool known = false;
  for (const auto& record : assets.records)
    known = known || record.path == path;
  FUZZ_CHECK(known ? response->path == path : response->path == "/index.html");
  FUZZ_CHECK(response->csp.has_value() == (response->content_type == "text/html"));
  return 0;
}

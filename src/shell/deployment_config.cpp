/*
 * Checks the deployment values compiled into the build and exposes them as a DeploymentConfig.
 * deployment_config wraps the build constants and passes them to checked_deployment_config. That
 * function runs check_deployment_url on the service origin, then runs the stricter
 * authentication-service form on the authentication URL. The anonymous key passes through without
 * any check.
 */
#include "shell/deployment_config.hpp"

#include "platform/url.hpp"
#include "shell/deployment_values.hpp"

namespace norva::shell {

json::Json DeploymentConfig::to_json() const {
  json::Json out = json::Json::object();
  out["serviceOrigin"] = service_origin;
  out["supabaseUrl"] = supabase_url;
  out["supabaseAnonKey"] = supabase_anon_key;
  return out;
}

bool check_deployment_url(std::string_view text, bool auth_service) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->special || !parsed->host) return false;
  const std::string& host = *parsed->host;
  if (parsed->scheme != "https") return false;
  if (url::is_ip_address_text(host)) return false;
  // Any port the parser keeps fails the URL.
  if (parsed->port) return false;
  if (!parsed->username.empty() || !parsed->password.empty()) return false;
  if (parsed->path != "/") return false;
  if (parsed->query || parsed->fragment) return false;
  if (auth_service) {
    constexpr std::size_t kReferenceLength = 20;
    // Worked length: 20 reference characters plus the suffix's 12 characters make exactly 32. The
    // ends_with test then fixes where the reference part ends.
    if (host.size() != kReferenceLength + kAuthServiceDomainSuffix.size()) return false;
    if (!host.ends_with(kAuthServiceDomainSuffix)) return false;
    // Only the first 20 characters are scanned. A dot or hyphen in the reference part fails,
    // because only ASCII letters and digits pass.
    for (std::size_t i = 0; i < kReferenceLength; ++i) {
      const char c = host[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum) return false;
    }
  }
  return true;
}

Result<DeploymentConfig> checked_deployment_config(DeploymentConfig values) {
  // Both URL failures give the same code, so a caller cannot tell which URL broke the rule.
  if (!check_deployment_url(values.service_origin, false)) return fail("deployment_config_invalid");
  if (!check_deployment_url(values.supabase_url, true)) return fail("deployment_config_invalid");
  return values;
}

Result<DeploymentConfig> deployment_config() {
  return checked_deployment_config(DeploymentConfig{std::string(build_values::kServiceOrigin),
                                                    std::string(build_values::kSupabaseUrl),
                                                    std::string(build_values::kSupabaseAnonKey)});
}

}  // namespace norva::shell

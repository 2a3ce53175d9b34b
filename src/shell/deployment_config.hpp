#pragma once
// The deployment this build belongs to: the NORVA service origin, the authentication
// service URL and its public client key, compiled in (see build_values.cmake).
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::shell {

// The authentication service's fixed host suffix; the 20 characters before it are the
// deployment's project reference.
inline constexpr std::string_view kAuthServiceDomainSuffix = ".supabase.co";

struct DeploymentConfig {
  std::string service_origin;
  std::string supabase_url;
  std::string supabase_anon_key;

  // {"serviceOrigin", "supabaseUrl", "supabaseAnonKey"} in this order.
  json::Json to_json() const;
};

// The rules an origin must meet: https, a named host, no port but the default, no
// credentials, path "/", no query, no fragment; with `auth_service` also the host
// form "<20 letters/digits>.supabase.co".
bool check_deployment_url(std::string_view url, bool auth_service);

// The compiled-in values after their checks, or "deployment_config_invalid".
Result<DeploymentConfig> deployment_config();
// The same checks on given values (the build's values go through here).
Result<DeploymentConfig> checked_deployment_config(DeploymentConfig values);

}  // namespace norva::shell

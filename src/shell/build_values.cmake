# Values that the shell library takes from the build: the embedded contract manifest
# and the deployment configuration. Included from src/CMakeLists.txt after the
# norva_shell target exists.

# Deployment configuration of this build. A test deployment replaces all three at
# configure time (-DNORVA_SERVICE_ORIGIN=... -DNORVA_SUPABASE_URL=... -DNORVA_SUPABASE_ANON_KEY=...).
set(NORVA_SERVICE_ORIGIN "https://api.norva.test" CACHE STRING "Origin of the NORVA service")
set(NORVA_SUPABASE_URL "https://nrvadesktop2026prod0.supabase.co" CACHE STRING "Base URL of the authentication service")
set(NORVA_SUPABASE_ANON_KEY "sb_publishable_NorvaDesktopPublicClientKey2026" CACHE STRING
    "Public client key of the authentication service")

set(norva_shell_generated ${PROJECT_BINARY_DIR}/generated/shell)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment_values.hpp.in ${norva_shell_generated}/shell/deployment_values.hpp
               @ONLY)

# The manifest is compiled in as a byte array; editing the JSON re-runs this step.
set(norva_manifest ${PROJECT_SOURCE_DIR}/contract/desktop-contract-manifest.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${norva_manifest})
file(READ ${norva_manifest} norva_manifest_hex HEX)
string(LENGTH "${norva_manifest_hex}" norva_manifest_hex_len)
math(EXPR norva_manifest_size "${norva_manifest_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," norva_manifest_bytes "${norva_manifest_hex}")
file(CONFIGURE OUTPUT ${norva_shell_generated}/contract_manifest_data.cpp CONTENT
"// Generated from contract/desktop-contract-manifest.json; do not edit.
#include <cstddef>
namespace norva::shell::generated {
extern const unsigned char kContractManifest[] = {${norva_manifest_bytes} 0x00};
extern const std::size_t kContractManifestSize = ${norva_manifest_size};
}  // namespace norva::shell::generated
")

target_sources(norva_shell PRIVATE ${norva_shell_generated}/contract_manifest_data.cpp)
target_include_directories(norva_shell PUBLIC ${norva_shell_generated})

// The sanitized build next to WebKit: our copies of the standard library's inline
// functions carry UBSan's checks, while JavaScriptCore (built without RTTI) carries
// plain copies of the same functions. Were ours exported, the dynamic linker would
// bind JavaScriptCore's calls to them, and the vptr check would fail on its objects
// (seen as "invalid vptr" in _Sp_counted_base when a JSC::VM goes away).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace norva::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
const void* module_base(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

void marker() {}
#endif

TEST(SanitizedBuild, InlineLibraryCodeStaysInsideTheProgram) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only a sanitized build carries instrumented copies";
#else
  // Functions that JavaScriptCore exports too; each must resolve to a library's copy
  // (or to none), never to the program's.
  const char* shared_names[] = {
      "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv",
      "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED2Ev",
      "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED0Ev",
  };
  const void* program = module_base(reinterpret_cast<const void*>(&marker));
  ASSERT_NE(program, nullptr);
  for (const char* name : shared_names) {
    const void* found = module_base(dlsym(RTLD_DEFAULT, name));
    EXPECT_NE(found, program) << name << " is exported by the program";
  }
#endif
}

}  // namespace
}  // namespace norva::test

// The secret store on macOS: generic-password items of the login Keychain (Security framework).
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>

#include <fmt/format.h>

#include "guardian_core/platform/keyring.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

// Owns one Core Foundation object.
template <typename T>
class CfRef {
 public:
  // Takes over one reference, which may be null; copying is deleted so the reference is released
  // exactly once.
  explicit CfRef(T ref) : ref_(ref) {}
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  T get() const { return ref_; }

 private:
  T ref_;
};

// The caller owns the returned string; it is null when the bytes are not valid UTF-8 or creation
// fails.
CFStringRef make_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

}  // namespace

void keyring_store(std::string_view service, std::string_view account, std::string_view secret) {
  // Names holding NUL characters are refused before any Keychain call.
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
    throw Error("Keyring item names cannot hold NUL characters");
  }
  CfRef<CFStringRef> service_text(make_string(service));
  CfRef<CFStringRef> account_text(make_string(account));
  CfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                     static_cast<CFIndex>(secret.size())));
  // Any null means a Core Foundation object could not be created.
  if (service_text.get() == nullptr || account_text.get() == nullptr || data.get() == nullptr) {
    throw Error("Failed to build the Keychain query");
  }

  // The query names the item by class, service and account. It is kept without data so that it can
  // match an existing item.
  CfRef<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service_text.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, account_text.get());

  // The add dictionary is the query plus the secret.
  CfRef<CFMutableDictionaryRef> add(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, query.get()));
  CFDictionarySetValue(add.get(), kSecValueData, data.get());

  OSStatus status = SecItemAdd(add.get(), nullptr);
  // An item with the same service and account already exists, so only its data is replaced.
  if (status == errSecDuplicateItem) {
    CfRef<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    status = SecItemUpdate(query.get(), update.get());
  }
  // Any other status, including a failed update, is thrown with its number.
  if (status != errSecSuccess) throw Error(fmt::format("Security framework status {}", status));
}

}  // namespace guardian_core

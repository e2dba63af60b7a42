#pragma once

#include "platform/tokenkit/host/extension_proxy.hpp"
#include "platform/tokenkit/password_prompt.hpp"
#include "platform/tokenkit/token_host_service.hpp"
#include "platform/tokenkit/token_kit.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::tokenkit {

// The token host: offers the tokens configured in the store for every driver that has a manifest,
// and signs with their keys by driving the driver's extension process, one process per driver,
// started on first use and again after it died.
//
// A signature runs: the key item's own refusals (it cannot sign, or signing is never allowed),
// then supports, then signData; while the token answers authenticationNeeded (-9), one
// authentication round: beginAuth with the key's constraint for signing, the user's password for a
// password operation (cancelled: canceledByUser, -4), finish, release, and signData again. After
// three rounds the last answer stands. A refused finish is the answer: the user is not asked again.
//
// Each client has one session per token, made on its first request and kept until the client goes
// or the token ends; a client's requests on one token take turns, so that a session never has two
// operations alive. The host holds no lock of its own while an extension or the user is asked, so a
// request blocked in either (finishing an authentication can take as long as the approval allows)
// holds up no other client and none of the host's bookkeeping.
//
// What the host read of the store and of the driver manifests it keeps only when it is told when
// the store changes: `storeChanged` answers whether the store may have changed since it was last
// asked (a TokenKitChangeWatcher's takeChange; it is called under a lock of the host's, never by
// two threads at once). With it, the store and the manifests are read at the first request and
// again only after it said yes, and a change it reports ends the tokens no longer backed, as
// rescan() does. Without it, every request reads both anew.
class TokenHost final : public TokenHostService {
public:
  // The store and the prompt must outlive the host. No request may be in flight when it goes.
  // Whether a started process is the extension of the driver (by its identifier) by its signed
  // identity; see ExtensionProxy::IdentityCheck. Without one, extensions are not checked.
  using ExtensionCheck = std::function<bool(pid_t, const std::string& driverID)>;

  TokenHost(const TokenKit& store, std::filesystem::path driverManifests, PasswordPrompt& prompt,
            std::function<bool()> storeChanged = {}, ExtensionCheck extensionCheck = {});
  ~TokenHost() override;
  TokenHost(const TokenHost&) = delete;
  TokenHost& operator=(const TokenHost&) = delete;

  // Digests longer than this are refused (badParameter, -8) before any token is asked, as is a
  // digest whose length is not the one a digest algorithm takes (security::digestByteCount).
  static constexpr std::size_t maximumDigestSize = 64;

  std::vector<HostedToken> tokens() override;
  Result<Bytes> sign(const TokenClient& client, const std::string& keyObjectID, const std::string& algorithmID,
                     const Bytes& digest) override;
  void clientGone(std::uint64_t clientID) override;

  // Reads the store and the manifests again, taking any change `storeChanged` holds with it, and
  // ends every token whose configuration is gone (removed, or its driver's manifest is) or whose
  // configuration data changed: the next request builds it anew from what the store holds now.
  void rescan();

  struct LiveToken;
  struct LiveSession;
  class SessionLease;

  struct VisibleConfiguration;
  using VisibleConfigurations = std::vector<VisibleConfiguration>;

private:
  struct LocatedKey;

  // What the store and the manifests hold now, or as last read while the store did not change;
  // none when the store cannot be read.
  std::shared_ptr<const VisibleConfigurations> configurations();
  // Reads them again now, taking the change notice with it.
  std::shared_ptr<const VisibleConfigurations> rereadConfigurations();
  void endTokensNotIn(const VisibleConfigurations& visible);
  std::optional<LocatedKey> locateKey(const std::string& keyObjectID);
  std::shared_ptr<ExtensionProxy> proxyFor(const std::string& driverID, const std::filesystem::path& executable);
  Result<SessionLease> leaseSession(const TokenClient& client, const LocatedKey& located,
                                    const std::shared_ptr<ExtensionProxy>& proxy);
  Result<Bytes> signInSession(const TokenClient& client, const LocatedKey& located, SessionLease& lease,
                              const std::string& algorithmID, const Bytes& digest);
  Result<void> authenticate(const TokenClient& client, const LocatedKey& located, SessionLease& lease);

  // Takes the token out of the host's tables; the caller ends it with endTokens once unlocked.
  std::shared_ptr<LiveToken> detachToken(std::map<std::pair<std::string, std::string>, std::shared_ptr<LiveToken>>::iterator at);
  void endTokens(std::vector<std::shared_ptr<LiveToken>> tokens);
  void releaseSessions(std::vector<std::shared_ptr<LiveSession>> sessions);
  void leaveSession(const std::shared_ptr<LiveSession>& session);

  const TokenKit& store_;
  const std::filesystem::path driverManifests_;
  PasswordPrompt& prompt_;
  const std::function<bool()> storeChanged_;
  const ExtensionCheck extensionCheck_;

  // Held while the store is read and the notice taken, so that no request goes on with what was
  // read before a change whose notice another thread has just taken.
  std::mutex storeMutex_;
  std::shared_ptr<const VisibleConfigurations> kept_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ExtensionProxy>> proxies_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LiveToken>> tokens_;
};

}  // namespace platform::tokenkit

// Who may add, find and list which name: the service manager's policy, injected so that
// its refusals are tested without root. On the board the security policy and the
// service_contexts files decide; on the host a board's service_policy file does.
#pragma once

#include <utils/String16.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace android {

class Access {
  public:
    struct CallingContext {
        pid_t pid;
        uid_t uid;
    };

    virtual ~Access() = default;

    // Without a board's policy: any uid below the apps' range may add any name; isolated
    // uids find only what was added with allowIsolated (ServiceManager checks that).
    virtual bool canAdd(const CallingContext& caller, const String16& name);
    virtual bool canFind(const CallingContext& caller, const String16& name);
    virtual bool canList(const CallingContext& caller);

    static bool isAppUid(uid_t uid);
    static bool isIsolated(uid_t uid);
};

// A board's service_policy: lines "NAME WHO..." (WHO a uid or one of root, system,
// shell), NAME either a name or a prefix ending in '*'; '#' starts a comment. Only the
// uids listed for a name may add it, and root may add any; a name no line covers may be
// added by root alone. Every caller may find and list, as every app finds the platform's
// services.
class PolicyFileAccess : public Access {
  public:
    // Null, with the file, line and reason in |error|, when the file cannot be used.
    static std::unique_ptr<PolicyFileAccess> load(const std::string& path, std::string* error);
    static std::unique_ptr<PolicyFileAccess> parse(const std::string& text,
                                                   const std::string& origin, std::string* error);

    bool canAdd(const CallingContext& caller, const String16& name) override;

  private:
    struct Rule {
        std::string name;  // without the '*' of a prefix
        bool prefix;
        std::vector<uid_t> uids;
    };
    std::vector<Rule> mRules;
};

}  // namespace android

// The board's users and groups: lookups and the sandbox's passwd and group files.
#include "BoardUsers.h"

#include "ParseNumber.h"

namespace qvhw {

bool boardUserId(const std::string& nameOrNumber, unsigned* id) {
    for (const BoardUser& user : kBoardUsers) {
        if (nameOrNumber == user.name) {
            *id = user.id;
            return true;
        }
    }
    // 65534 is what a host id that the board's map leaves out reads as: no board user.
    return parseInteger(nameOrNumber, id, 0U, 65533U);
}

std::string boardPasswd() {
    std::string text;
    for (const BoardUser& u : kBoardUsers) {
        const std::string id = std::to_string(u.id);
        text += std::string(u.name) + ":x:" + id + ":" + id + "::/:/bin/sh\n";
    }
    return text;
}

std::string boardGroups() {
    std::string text;
    for (const BoardUser& u : kBoardUsers) {
        text += std::string(u.name) + ":x:" + std::to_string(u.id) + ":\n";
    }
    return text;
}

}  // namespace qvhw

#pragma once
// What the tray icon says and shows, as plain functions: the tooltip from
// the total, the unacknowledged letters and the failing accounts, and the
// picture with the unacknowledged count and an error mark drawn on it.
#include <QPixmap>

#include <cstdint>
#include <string>
#include <vector>

namespace tray {

// One account that could not be checked: "carl@mail.example: wrong password".
struct Failing {
    std::string account;
    std::string reason;
};

// "No mail", "1 letter", "7 letters, 1 new", then one line per failing
// account.
std::string Hint(std::int64_t total, std::int64_t unacknowledged, const std::vector<Failing>& failing);

// The picture unchanged when there is nothing to add; else a copy with the
// count (99+ above 99) in its top right corner and, while an account
// fails, a red mark in its bottom right corner.
QPixmap Decorate(const QPixmap& picture, std::int64_t unacknowledged, bool failing);

} // namespace tray

/*
 * Builds the account, allowances, certificate, details, removal and help parts of the window's
 * state from a ViewSnapshot, reading only the snapshot, the given formats and the texts in
 * window_texts. A small UTF-8 decoder and encoder, with one shared case mapping, give capitalized
 * its per-word letter case. englishFormats bundles digit grouping and English dates for callers
 * that pass no formats of their own. accountState builds on selectedRole, accountTitle and
 * accountSubtitle, and certificateCardState on certificateBadge, which takes its symbol from the
 * status table. The case mapping, built on first use, is the only state kept between calls.
 */
#include "app/presenter/presenter.hpp"
#include "app/presenter/window_texts.hpp"

#include <array>
#include <locale.h>
#include <wctype.h>

namespace corvanta::presenter {

namespace texts = window_texts;

namespace {

// Turns a text constant's view into an owned string, so it can be joined with + and stored in the
// state types.
std::string text(std::string_view view) { return std::string(view); }

// ---- Letter case over UTF-8 ----------------------------------------------------------------------

// One code point read from `in` at `at`, or nothing for a byte that does not start a well-formed
// sequence (it is then copied as it is).
std::optional<char32_t> decode(const std::string& in, std::size_t& at) {
  // Reads each byte as unsigned char, so the masks and comparisons below never see a sign-extended
  // value for bytes from 0x80 up.
  const auto byte = [&in](std::size_t index) { return static_cast<unsigned char>(in[index]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four, and its low bits start the value. For "é", C3 A9: 0xC3 & 0x1F is 0x03, then
  // (0x03 << 6) | (0xA9 & 0x3F) gives 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    // A stray continuation byte or a lead from 0xF8 up is rejected without moving `at`.
    return std::nullopt;
  }
  // A sequence cut short by the end of the string is rejected here, before any byte past the end
  // is read.
  if (at + length > in.size()) return std::nullopt;
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(at + index) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + index) & 0x3F);
  }
  // `at` moves only once every byte has checked out, so on failure it still points at the lead
  // byte, which capitalized then copies with in[at++].
  at += length;
  return value;
}

// Writes the value in as many bytes as its range needs; for example, 0xC9 is below 0x800 and
// becomes C3 89.
void encode(char32_t value, std::string& out) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

// The case tables of the C library's UTF-8 locale, which holds Unicode's simple case mappings,
// whatever locale the process runs in. Without it only ASCII letters change case.
class CaseMapping {
public:
  // newlocale gives null when the C library has no "C.UTF-8" locale; every method then falls back
  // to ASCII.
  CaseMapping() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}
  ~CaseMapping() {
    if (locale_ != nullptr) ::freelocale(locale_);
  }
  // Copying is deleted because two copies would free the same locale twice.
  CaseMapping(const CaseMapping&) = delete;
  CaseMapping& operator=(const CaseMapping&) = delete;

  char32_t upper(char32_t value) const {
    // Without the locale, only a to z change, by the ASCII distance of 32 between the cases.
    if (locale_ == nullptr) return value >= U'a' && value <= U'z' ? value - 32 : value;
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(value), locale_));
  }
  char32_t lower(char32_t value) const {
    if (locale_ == nullptr) return value >= U'A' && value <= U'Z' ? value + 32 : value;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(value), locale_));
  }

private:
  locale_t locale_;
};

// A function-local static, so the locale is made once, on the first call, under C++'s thread-safe
// initialisation of local statics, and is shared by every later call.
const CaseMapping& caseMapping() {
  static const CaseMapping mapping;
  return mapping;
}

// Only these four characters start a new word; punctuation does not, so "co-owner" becomes
// "Co-owner".
bool endsWord(char32_t value) { return value == U' ' || value == U'\t' || value == U'\n' || value == U'\r'; }

// ---- English formats -----------------------------------------------------------------------------

std::string groupedNumber(std::int64_t value) {
  // Builds the digits right to left, adding a comma before each new group of three; 1234567 gives
  // 7, 6, 5, then ",", then 4 and so on, reading "1,234,567".
  const bool negative = value < 0;
  // Through the unsigned type, so that the most negative value has a magnitude too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  int count = 0;
  // A do-while, so zero still yields one digit, "0".
  do {
    if (count > 0 && count % 3 == 0) digits.insert(digits.begin(), ',');
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
    ++count;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

std::string englishDate(std::chrono::sys_seconds moment) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to whole days picks the UTC calendar day, and also rounds times before 1970 down to
  // the right day. Months count from 1, hence the - 1 on the index.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(moment)};
  return std::string(months[static_cast<unsigned>(day.month()) - 1]) + " " +
         std::to_string(static_cast<unsigned>(day.day())) + ", " + std::to_string(static_cast<int>(day.year()));
}

std::string englishDateTime(std::chrono::sys_seconds moment) {
  const auto midnight = std::chrono::floor<std::chrono::days>(moment);
  const std::chrono::hh_mm_ss time{moment - midnight};
  const auto hours = time.hours().count();
  const auto minutes = time.minutes().count();
  // Hours 0 and 12 both read as 12, so 00:05 gives "12:05 AM" and 13:04 gives "1:04 PM"; minutes
  // under ten get a leading zero.
  const long long twelve = hours % 12 == 0 ? 12 : hours % 12;
  return englishDate(moment) + " at " + std::to_string(twelve) + ":" + (minutes < 10 ? "0" : "") +
         std::to_string(minutes) + (hours < 12 ? " AM" : " PM");
}

}  // namespace

// ---- Account -------------------------------------------------------------------------------------

const AccountRole* selectedRole(const ViewSnapshot& s) {
  // A linear search in snapshot order, so when ids repeat, the first role with the selected id
  // wins.
  for (const auto& role : s.roles) {
    if (role.id() == s.selectedRoleID) return &role;
  }
  return nullptr;
}

std::string capitalized(const std::string& in) {
  std::string out;
  // Only a hint, since a changed case can take a different number of bytes.
  out.reserve(in.size());
  bool wordStart = true;
  std::size_t at = 0;
  while (at < in.size()) {
    const auto value = decode(in, at);
    if (!value) {
      // A byte that does not decode is copied as it is and counts as inside a word, so the letter
      // after it is made lower case.
      out += in[at++];
      wordStart = false;
      continue;
    }
    if (endsWord(*value)) {
      encode(*value, out);
      wordStart = true;
      continue;
    }
    // The first letter of each word goes through upper and every other letter through lower, so
    // "ADA" becomes "Ada".
    encode(wordStart ? caseMapping().upper(*value) : caseMapping().lower(*value), out);
    wordStart = false;
  }
  return out;
}

std::string roleKindLabel(const AccountRole& role) {
  // Prefers the role's name, then its code, then the company account text, which is capitalised
  // below like the others.
  std::string kind = role.roleName() ? *role.roleName() : role.roleCode() ? *role.roleCode() : text(texts::companyAccount);
  std::string lower;
  // Lowers ASCII letters only, just for the comparison, so "ADMIN" and "Admin" both give the
  // administrator text.
  for (const char c : kind) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower == "admin") return text(texts::administrator);
  // Underscores become spaces before capitalising, so "legal_representative" reads "Legal
  // Representative".
  for (char& c : kind) {
    if (c == '_') c = ' ';
  }
  return capitalized(kind);
}

std::string accountTitle(const ViewSnapshot& s) {
  const AccountRole* role = selectedRole(s);
  // The checks run in order: no selected role, a personal role, a company name, and then the
  // role's display name.
  if (role == nullptr) return text(texts::chooseAnAccount);
  if (role->isPersonal()) return text(texts::personalAccount);
  if (role->companyName()) return *role->companyName();
  return role->displayName();
}

std::string accountSubtitle(const ViewSnapshot& s) {
  const AccountRole* role = selectedRole(s);
  if (role == nullptr) return {};
  // A personal role's subtitle is the signed-in account's display name, and it is empty when there
  // is no account.
  if (role->isPersonal()) return s.account ? s.account->displayName() : std::string();
  return roleKindLabel(*role);
}

AccountState accountState(const ViewSnapshot& s) {
  AccountState state;
  const AccountRole* role = selectedRole(s);
  state.title = accountTitle(s);
  state.subtitle = accountSubtitle(s);
  // With no role selected, the symbol is the building, as for a company role.
  state.symbol = role != nullptr && role->isPersonal() ? Symbol::personCropCircle : Symbol::building2;
  // The picker appears only with at least two roles to choose between.
  state.pickerOffered = s.roles.size() >= 2;
  state.buttonEnabled = !s.busy;
  state.accessibilityValue = role != nullptr ? role->displayName() : text(texts::chooseAnAccount);
  // One row per role in snapshot order; the selected flag compares ids, so every row sharing the
  // selected id is marked.
  for (const auto& each : s.roles) {
    state.roles.push_back(RoleRowState{each.id(), each.displayName(),
                                       each.isPersonal() ? Symbol::personCropCircle : Symbol::building2,
                                       each.id() == s.selectedRoleID});
  }
  return state;
}

// ---- Allowances ----------------------------------------------------------------------------------

ViewFormats englishFormats() { return ViewFormats{groupedNumber, englishDate, englishDateTime}; }

AllowancesState allowancesState(const ViewSnapshot& s, const ViewFormats& formats) {
  AllowancesState state;
  // Loading comes first, so loaded allowances are hidden while a refresh runs.
  if (s.allowancesLoading) {
    state.kind = AllowancesKind::loading;
    return state;
  }
  if (!s.allowances) {
    state.kind = s.allowancesUnavailable ? AllowancesKind::unavailable : AllowancesKind::hidden;
    return state;
  }
  state.kind = AllowancesKind::loaded;
  // Each row's accessible name joins title and value, as in "Authentication: Included".
  const auto row = [&state](std::string_view title, std::string value, bool checkmark) {
    std::string name = text(title) + ": " + value;
    state.rows.push_back(AllowanceRowState{text(title), std::move(value), checkmark, std::move(name)});
  };
  const auto& allowances = *s.allowances;
  row(texts::signaturesRemaining,
      allowances.signaturesRemaining() ? formats.number(*allowances.signaturesRemaining()) : text(texts::unavailable),
      false);
  // A missing count reads as unavailable; a positive count reads as included and gets a checkmark;
  // zero or less reads as not included.
  const auto rights = allowances.authenticationRights();
  if (!rights) {
    row(texts::authentication, text(texts::unavailable), false);
  } else if (*rights > 0) {
    row(texts::authentication, text(texts::included), true);
  } else {
    row(texts::authentication, text(texts::notIncluded), false);
  }
  // The credits note appears only for a known positive number.
  if (const auto credits = allowances.signaturesFromOtherRoles(); credits && *credits > 0) {
    state.creditsNote = formats.number(*credits) + text(texts::moreSignatureCredits);
  }
  // Comparing the optionals is false when either one is empty, so the note needs a known zero and
  // a known true.
  if (rights == 0 && allowances.authenticationAvailable() == true) {
    state.authenticationNote = text(texts::authenticationThroughAnotherRole);
  }
  return state;
}

// ---- Certificate ---------------------------------------------------------------------------------

std::string certificateStatusWord(const ViewSnapshot& s) {
  // Busy wins over every token state.
  if (s.busy) return text(texts::updating);
  if (s.tokenEnabled) return text(texts::ready);
  if (s.tokenPaused) return text(texts::paused);
  return text(texts::needsAttentionWord);
}

BadgeState certificateBadge(const ViewSnapshot& s) {
  BadgeState badge;
  badge.word = certificateStatusWord(s);
  // While busy, the symbol and foreground switch to the waiting look, but the fill still follows
  // only tokenEnabled, at half the opacity.
  badge.symbol = s.busy ? Symbol::circleDotted : statusSymbol(s);
  badge.foreground = s.busy ? Tone::secondary : s.tokenEnabled ? Tone::ready : Tone::warning;
  badge.fill = s.tokenEnabled ? Tone::ready : Tone::warning;
  badge.fillOpacity = s.busy ? 0.04 : 0.08;
  badge.accessibleName = text(texts::certificateStatusPrefix) + badge.word;
  return badge;
}

CertificateFacts factsOf(const PublicCertificate& certificate) {
  const auto& profile = certificate.profile();
  return CertificateFacts{profile.subject(),  profile.issuer(),
                          profile.identityNumber(), profile.notBefore(),
                          profile.notAfter(), profile.algorithmDescription(),
                          certificate.usage()};
}

std::vector<DetailRowState> detailRows(const CertificateFacts& facts, const ViewFormats& formats) {
  std::vector<DetailRowState> rows;
  const auto row = [&rows](std::string_view label, std::string value) {
    rows.push_back(DetailRowState{text(label), std::move(value)});
  };
  // Rows come in a fixed order. A missing issuer reads as not provided, and the identity number
  // row is left out when absent, so there are six or seven rows.
  row(texts::holder, facts.subject);
  row(texts::issuedBy, facts.issuer.value_or(text(texts::notProvided)));
  if (facts.identityNumber) row(texts::identityNumber, *facts.identityNumber);
  row(texts::validFrom, formats.dateTime(facts.notBefore));
  row(texts::validUntil, formats.dateTime(facts.notAfter));
  row(texts::key, facts.algorithmDescription);
  // Only the document-signing usage reads as signing and authentication; any other usage reads as
  // authentication.
  row(texts::use,
      text(facts.usage == texts::documentSigningUsage ? texts::signingAndAuthentication : texts::authentication));
  return rows;
}

DetailsState detailsState(const ViewSnapshot& s, const ViewFormats& formats) {
  DetailsState state;
  // With no certificate, the state stays default-constructed.
  if (!s.certificate) return state;
  state.connected = true;
  state.rows = detailRows(factsOf(*s.certificate), formats);
  state.serialNumber = s.certificate->profile().serialNumber();
  return state;
}

std::optional<CertificateCardState> certificateCardState(const ViewSnapshot& s, const ViewFormats& formats) {
  if (!s.certificate) return std::nullopt;
  const auto& profile = s.certificate->profile();
  CertificateCardState card;
  card.subject = profile.subject();
  card.issuer = profile.issuer();
  card.validUntil = text(texts::validUntilPrefix) + formats.date(profile.notAfter());
  // Issues are judged at the snapshot's time, so changing `now` alone can make a certificate
  // expire.
  card.issues = profile.issues(s.now);
  card.badge = certificateBadge(s);
  return card;
}

// ---- Removal and help ----------------------------------------------------------------------------

RemovalState removalState(const ViewSnapshot& s) {
  RemovalState state;
  // removalReady picks the texts and symbol for after the removal; otherwise those for before it.
  if (s.removalReady) {
    state.phase = RemovalPhase::after;
    state.title = text(texts::removedTitle);
    state.symbol = Symbol::checkmarkCircle;
    state.explanation = text(texts::removedExplanation);
    state.closingText = text(texts::done);
  } else {
    state.phase = RemovalPhase::before;
    state.title = text(texts::removeTitle);
    state.symbol = Symbol::shippingbox;
    state.explanation = text(texts::removeExplanation);
    state.closingText = text(texts::cancel);
  }
  // While the removal is being prepared, closing is disabled and the spinner shows.
  state.closingEnabled = !s.preparingRemoval;
  state.spinnerShown = s.preparingRemoval;
  state.disconnectEnabled = !s.busy;
  // The model's error message is passed through unchanged.
  state.error = s.errorMessage;
  return state;
}

std::string helpVersionText(const std::optional<std::string>& shortVersion) {
  // With no short version, only the prefix remains.
  return text(texts::betaPrefix) + shortVersion.value_or(std::string());
}

}  // namespace corvanta::presenter

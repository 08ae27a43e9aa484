/*
 * Checks the names used in a parsed configuration against fixed tables, one table per kind of
 * section. checkKnownKeys takes the headers and then the items from ConfigFile, asks keysOf for
 * the table that goes with the section, and stops at the first name it cannot place. Values are
 * not looked at, and a key that repeats passes as often as it stands. A new setting has to be
 * added to its table, or a file that uses it is turned away.
 */
#include "bbshost/config/config_keys.h"

#include <string_view>
#include <vector>

#include "bbshost/text/texts.h"

namespace bbs {
namespace {

using Keys = std::vector<std::string_view>;

const Keys kHostKeys = {
    "max_mail_text",
    "operator_key",
    "nightly_time",
    "telnet_listen",
    "cs_listen",
    "default_class",
    "batch_delay_ms",
    "batch_max_writes",
    "max_block_bytes",
    "min_password_length",
    "ban_failures",
    "ban_minutes",
    "cs_max_sessions",
    "cs_max_per_address",
    "cs_max_waiting",
    "cs_max_waiting_per_address",
    "cs_operator_reserve",
    "cs_login_timeout_s",
    "cs_idle_timeout_s",
    "cs_logon_delay_ms",
    "cs_ban_failures",
    "cs_ban_minutes",
    "cs_max_upload_bytes",
    "cs_allow_plain_remote",
    "tls_cert",
    "tls_key",
    "ssh_listen",
    "ssh_host_key",
    "password_workers",
    "net_block_ipv4",
    "net_block_ipv6",
    "penalty_no_logon_s",
    "penalty_timeout_s",
    "penalty_failure_s",
    "penalty_refuse_s",
    "penalty_max_s",
};
const Keys kTelnetKeys = {
    "listen",
    "name",
    "signup",
    "signup_per_address_hour",
    "signup_per_hour",
    "max_sessions",
    "max_per_address",
    "max_waiting",
    "max_waiting_per_address",
    "operator_reserve",
    "logon_timeout_s",
    "idle_timeout_s",
    "logon_delay_ms",
    "attempts",
    "ban_failures",
    "ban_minutes",
    "max_line",
};
const Keys kTransferKeys = {"max_upload_bytes", "timeout_s", "idle_s"};
const Keys kModuleKeys = {"path", "tag", "key"};

// "module." has 7 characters, so the size test demands at least one more: "module.chat" passes, a
// bare "module." does not.
bool isModuleSection(std::string_view section) {
  return section.size() > 7 && sameTextView(section.substr(0, 7), "module.");
}

// Null means that no table fits, which includes section "".
const Keys* keysOf(std::string_view section) {
  if (sameTextView(section, "host")) return &kHostKeys;
  if (sameTextView(section, "telnet")) return &kTelnetKeys;
  if (sameTextView(section, "transfer")) return &kTransferKeys;
  if (isModuleSection(section)) return &kModuleKeys;
  return nullptr;
}

std::string where(const ConfigFile& config, int line) {
  return config.source() + ":" + std::to_string(line) + ": ";
}

}  // namespace

Status checkKnownKeys(const ConfigFile& config) {
  for (const ConfigFile::Item& header : config.headers()) {
    if (keysOf(header.section) == nullptr) {
      return Status::error(where(config, header.line) + "unknown section [" +
                           header.section + "]");
    }
  }
  for (const ConfigFile::Item& item : config.items()) {
    const Keys* keys = keysOf(item.section);
    if (keys == nullptr) {
      // Keys before the first header.
      return Status::error(where(config, item.line) + "key \"" + item.key +
                           "\" outside a section");
    }
    bool known = false;
    for (std::string_view key : *keys) {
      if (sameTextView(key, item.key)) known = true;
    }
    if (!known) {
      return Status::error(where(config, item.line) + "unknown key \"" +
                           item.key + "\" in [" + item.section + "]");
    }
  }
  return Status::ok();
}

}  // namespace bbs

#!/bin/sh
# Installs the launchd agent for the logged-in user and starts it:
#   packaging/macos/install.sh [path of the kestrune binary]   (default: kestrune on PATH)
#   packaging/macos/install.sh --uninstall
# The agent file holds settings in the clear; it is written readable by the user only. The
# settings (EnvironmentVariables) of an agent installed before are kept: a reinstall, say of a new
# binary, replaces everything else from the template beside this script.
set -eu
label=com.kestrune.service
agent="$HOME/Library/LaunchAgents/$label.plist"
domain="gui/$(id -u)"

if [ "${1:-}" = "--uninstall" ]; then
  launchctl bootout "$domain/$label" 2>/dev/null || true
  rm -f "$agent"
  exit 0
fi

binary=${1:-$(command -v kestrune || true)}
case "$binary" in
  /*) ;;
  *) echo "install.sh: give the absolute path of the kestrune binary" >&2; exit 1 ;;
esac
[ -x "$binary" ] || { echo "install.sh: $binary is not an executable" >&2; exit 1; }

# The EnvironmentVariables entry of a property list in XML: its <key> line through the end of its
# <dict> (the values are strings, so the first </dict> after it closes it).
environment_of() {
  awk 'found == 0 && /<key>EnvironmentVariables<\/key>/ { found = 1; print; next }
       found == 1 { print; if ($0 ~ /<dict\/>/ || $0 ~ /<\/dict>/) exit }'
}

here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$HOME/Library/LaunchAgents" "$HOME/Library/Logs/kestrune"
umask 077
new="$agent.new"
kept="$agent.settings"
trap 'rm -f "$new" "$kept"' EXIT
sed -e "s#<string>/usr/local/bin/kestrune</string>#<string>$binary</string>#" -e "s#@HOME@#$HOME#g" "$here/$label.plist" > "$new"
# An agent installed before may be a binary property list once edited with plutil or Xcode.
if [ -f "$agent" ] && plutil -convert xml1 -o - "$agent" | environment_of > "$kept" && [ -s "$kept" ]; then
  awk -v kept="$kept" '
    state == 0 && /<key>EnvironmentVariables<\/key>/ {
      while ((getline line < kept) > 0) print line
      state = 1; next
    }
    state == 1 { if ($0 ~ /<dict\/>/ || $0 ~ /<\/dict>/) state = 2; next }
    { print }' "$new" > "$new.merged"
  mv "$new.merged" "$new"
  echo "kept the settings of the installed agent"
fi
plutil -lint "$new"
mv "$new" "$agent"
launchctl bootout "$domain/$label" 2>/dev/null || true
launchctl bootstrap "$domain" "$agent"
echo "kestrune runs as $label; its settings: EnvironmentVariables in $agent; its log: ~/brevant/log/whatsinfo"

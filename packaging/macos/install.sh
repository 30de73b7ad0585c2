#!/bin/sh
# Installs the launchd agent for the logged-in user and starts it:
#   packaging/macos/install.sh [path of the kestrune binary]   (default: kestrune on PATH)
#   packaging/macos/install.sh --uninstall
# The agent file holds settings in the clear; it is written readable by the user only.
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

here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$HOME/Library/LaunchAgents" "$HOME/Library/Logs/kestrune"
umask 077
sed -e "s#<string>/usr/local/bin/kestrune</string>#<string>$binary</string>#" -e "s#@HOME@#$HOME#g" "$here/$label.plist" > "$agent"
plutil -lint "$agent"
launchctl bootout "$domain/$label" 2>/dev/null || true
launchctl bootstrap "$domain" "$agent"
echo "kestrune runs as $label; its log: ~/brevant/log/whatsinfo"

// Shortcuts to the store, started through the launcher: on the user's desktop
// and in the common Start-menu programs folder. COM must be initialised on
// the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The launcher's "from" option: where the store was started from.
inline constexpr int kLaunchFromDesktopLink = 2;
inline constexpr int kLaunchFromStartMenuLink = 4;
inline constexpr int kLaunchFromApkFile = 13;

// One shortcut. `link` holds the file name until a placer makes it the full
// path; empty `arguments` and `icon` are left out of the link.
struct LinkSpec {
  std::wstring target;
  std::wstring link;
  std::wstring arguments;
  std::wstring description;
  std::wstring icon;
};

// Puts a shortcut into its folder: true when the link file was saved.
using LinkPlacer = std::function<bool(LinkSpec&)>;

// The launcher shortcut for a launch origin, handed to `place`; its result.
// For the desktop origin the name comes from GetShortcutName and is kept as
// "LastLnk" first.
bool CreateShortcut(const LinkPlacer& place, int origin);

// The two placers: the user's desktop, the common Start-menu programs
// folder. A file of the shortcut's name that is not a shortcut to the product
// is left alone and the shortcut gets the name "<stem>-手机版<extension>".
// When the save fails, a shortcut to the product there that leads elsewhere
// is removed (RemoveLinkLeadingElsewhere).
bool PlaceDesktopLink(LinkSpec& shortcut);
bool PlaceStartMenuLink(LinkSpec& shortcut);

// Writes the link file at shortcut.link (a full path); true when every step
// succeeded.
bool SaveShortcut(const LinkSpec& shortcut);
// True when the file is a shortcut whose target path contains "Veltris".
bool IsShortcutToVeltris(const std::wstring& path);

// The desktop shortcut's name for the client type (without ".lnk").
std::wstring GetShortcutName();
// REG_SZ "LastLnk" under HKCU <product key>\Env\Values.
void SaveLastLinkName(const std::wstring& name);

// The desktop shortcut, then the mark "pczqx.sdk.desktop_link.mark" when it
// was saved.
bool CreateSdkDesktopLinkOnce();

// Removes the product's link at `path` (a shortcut whose target contains
// "Veltris") when it leads elsewhere than to `launcher`, on the person's
// desktop with the person's rights; true when no such link stays there.
// Anything else at `path` is left alone.
bool RemoveLinkLeadingElsewhere(const std::wstring& path, const std::wstring& launcher);

// The installer's links on the desktop and in the Start menu (its link
// names, also beside a foreign file) that lead elsewhere than to the
// launcher of the current install root, a former root's: each is saved again
// leading to the launcher, or removed when it cannot be. A link the person
// removed is not made again. The bits of the links (kOwedDesktopLink,
// kOwedStartMenuLink) where one still leads elsewhere; 0 when none does.
std::uint32_t SettleFormerLinks();

// Links an install asked for and could not save (a full disk, a folder that
// refuses writes), kept for a later run: REG_QWORD "OwedLinks" under HKCU
// <product key>, a set of these bits.
inline constexpr std::uint32_t kOwedDesktopLink = 1;
inline constexpr std::uint32_t kOwedStartMenuLink = 2;
std::uint32_t OwedLinks();
// Replaces the record; 0 removes it.
void RecordOwedLinks(std::uint32_t owed);
// Saves the owed links now, settles the former ones (SettleFormerLinks),
// logs those that still fail and keeps only them owed. Nothing happens when
// none is owed.
void CreateOwedLinks();

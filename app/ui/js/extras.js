// The four recommended community scripts that the setup assistant offers as
// toolbar extras; the core plans the same ids as its recommended packages.
// Pure data: the unit tests compare it with the core's list.

export const EXTRA_IDS = [
  'pkg:ReaTeam Scripts/Various/pandabot_ChordGun.lua',
  'pkg:ReaTeam Scripts/Items Editing/cool_MK Slicer.lua',
  'pkg:ReaTeam Scripts/Various/rodilab_Color palette.lua',
  'pkg:Souk21 Scripts/Utilities/Quick Adder 2/Souk21_Quick Adder 2.lua',
];

// One line per extra, keyed by the package's file name.
export const EXTRA_INFO = {
  'pandabot_ChordGun.lua': 'ChordGun: chords and progressions',
  'cool_MK Slicer.lua': 'MK Slicer: slice and rearrange items',
  'rodilab_Color palette.lua': 'Color palette: color tracks and items',
  'Souk21_Quick Adder 2.lua': 'Quick Adder: add FX and plug-ins by name',
};

export const fileNameOf = (id) => String(id).split('/').at(-1);

-- termit's settings, in place of its rc.lua.  It sizes its window for the
-- geometry with its tab bar, menu bar and scroll bar, and hides them after:
-- the terminal comes out a column and a row larger, after the command has
-- started at the geometry, which inside waits out.
setOptions({
    font = os.getenv("GALLERY_FONT") .. " " .. os.getenv("GALLERY_POINTS"),
    geometry = (tonumber(os.getenv("GALLERY_COLUMNS")) - 1) .. "x" .. (tonumber(os.getenv("GALLERY_ROWS")) - 1),
    hideMenubar = true,
    hideSingleTab = true,
    showBorder = false,
    showScrollbar = false,
})

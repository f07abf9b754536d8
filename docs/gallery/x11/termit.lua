-- termit's settings, in place of its rc.lua.  Its window comes out one
-- column and one row larger than the geometry asked for, after it has
-- started the command at that geometry: the command waits (when-sized).
setOptions({
    font = os.getenv("GALLERY_FONT") .. " " .. os.getenv("GALLERY_POINTS"),
    geometry = (tonumber(os.getenv("GALLERY_COLUMNS")) - 1) .. "x" .. (tonumber(os.getenv("GALLERY_ROWS")) - 1),
    hideMenubar = true,
    hideSingleTab = true,
    showBorder = false,
    showScrollbar = false,
})

-- A filter of pandoc-convert's first pass before a writer of text markup (Markdown, HTML,
-- reStructuredText), run in the box. A picture packed in the document itself (docx, ODT,
-- EPUB, FB2) has no file of its own beside the output: the program delivers one file, so a
-- link to "media/rId7.png" would name nothing. Each such picture becomes a data: URL of its
-- bytes, in the output itself, where a Markdown or HTML viewer shows it and from where a
-- conversion back to a packing format packs it again. Pictures the document links to (a
-- file beside it, a URL) stay links, as the document wrote them.

local alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'

-- The two characters of each 12-bit value: three bytes make two lookups.
local pair_of = {}
for value = 0, 4095 do
  local high, low = (value >> 6) + 1, (value & 63) + 1
  pair_of[value] = alphabet:sub(high, high) .. alphabet:sub(low, low)
end

-- Each 12-bit half of three bytes is one lookup, twelve bytes a step; the characters of each
-- 48 KiB of bytes are joined at once, so what is held beside the result stays small.
local function base64(bytes)
  local chunks = {}
  local size = #bytes
  local whole = size - size % 3
  local steps = whole - whole % 12
  for from = 1, steps, 49152 do
    local out = {}
    for i = from, math.min(from + 49140, steps - 11), 12 do
      local a, b, c, d, e, f, g, h, j, k, l, m = bytes:byte(i, i + 11)
      local x, y = (a << 16) | (b << 8) | c, (d << 16) | (e << 8) | f
      local z, w = (g << 16) | (h << 8) | j, (k << 16) | (l << 8) | m
      out[#out + 1] = pair_of[x >> 12] .. pair_of[x & 4095] .. pair_of[y >> 12] .. pair_of[y & 4095] ..
          pair_of[z >> 12] .. pair_of[z & 4095] .. pair_of[w >> 12] .. pair_of[w & 4095]
    end
    chunks[#chunks + 1] = table.concat(out)
  end
  for i = steps + 1, whole, 3 do
    local a, b, c = bytes:byte(i, i + 2)
    local value = (a << 16) | (b << 8) | c
    chunks[#chunks + 1] = pair_of[value >> 12] .. pair_of[value & 4095]
  end
  if size - whole == 1 then
    chunks[#chunks + 1] = pair_of[bytes:byte(size) << 4] .. '=='
  elseif size - whole == 2 then
    local a, b = bytes:byte(size - 1, size)
    local value = (a << 10) | (b << 2)
    local last = (value & 63) + 1
    chunks[#chunks + 1] = pair_of[value >> 6] .. alphabet:sub(last, last) .. '='
  end
  return table.concat(chunks)
end

-- What the output may hold: a picture of 64 MiB at most, 256 MiB of them in all (as for the
-- pictures a document names from its folder). One past either is left out, its description
-- kept in its place, and "left-out" of the work folder gets the line "REASON SOURCE" (REASON
-- "picture" or "total"), which the wrapper shows.
local MAX_PICTURE = 64 << 20
local MAX_TOTAL = 256 << 20
local total = 0
local left_out = {}  -- the lines, in the document's order
local said = {}      -- source -> true once it has its line

-- Packed picture -> its data: URL, made once however often the document shows it.
local urls = {}

local function embed(image)
  local url = urls[image.src]
  if not url then
    local mime, contents = pandoc.mediabag.lookup(image.src)
    if not contents then return nil end
    local reason = #contents > MAX_PICTURE and 'picture' or
        total + #contents > MAX_TOTAL and 'total' or nil
    if reason then
      if not said[image.src] then
        said[image.src] = true
        left_out[#left_out + 1] = reason .. ' ' .. image.src:gsub('%c', '?')
      end
      return image.caption
    end
    total = total + #contents
    mime = mime and mime:match('^[%w.+-]+/[%w.+-]+') or 'application/octet-stream'
    url = 'data:' .. mime .. ';base64,' .. base64(contents)
    urls[image.src] = url
  end
  image.src = url
  return image
end

local function write_left_out()
  if #left_out == 0 then return nil end
  local file = assert(io.open('left-out', 'w'))
  for _, line in ipairs(left_out) do file:write(line, '\n') end
  file:close()
  return nil
end

return { { Image = embed }, { Pandoc = write_left_out } }

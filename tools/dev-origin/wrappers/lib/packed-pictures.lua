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

local function base64(bytes)
  local out = {}
  local size = #bytes
  local whole = size - size % 3
  for i = 1, whole, 3 do
    local a, b, c = bytes:byte(i, i + 2)
    local value = (a << 16) | (b << 8) | c
    out[#out + 1] = pair_of[value >> 12] .. pair_of[value & 4095]
  end
  if size - whole == 1 then
    out[#out + 1] = pair_of[bytes:byte(size) << 4] .. '=='
  elseif size - whole == 2 then
    local a, b = bytes:byte(size - 1, size)
    local value = (a << 10) | (b << 2)
    local last = (value & 63) + 1
    out[#out + 1] = pair_of[value >> 6] .. alphabet:sub(last, last) .. '='
  end
  return table.concat(out)
end

-- Packed picture -> its data: URL, made once however often the document shows it.
local urls = {}

function Image(image)
  local url = urls[image.src]
  if not url then
    local mime, contents = pandoc.mediabag.lookup(image.src)
    if not contents then return nil end
    mime = mime and mime:match('^[%w.+-]+/[%w.+-]+') or 'application/octet-stream'
    url = 'data:' .. mime .. ';base64,' .. base64(contents)
    urls[image.src] = url
  end
  image.src = url
  return image
end

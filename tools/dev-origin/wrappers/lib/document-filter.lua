-- A pandoc filter that leaves a document naming no file outside its own folder, run on the
-- document as read, before a writer that packs pictures in or typesets sees it
-- (pandoc-convert).
--
-- A picture, a cover or a stylesheet is dropped when its source is an absolute path, a URL
-- of any scheme, or a path that climbs out of the folder with "..", also when that is only
-- seen after percent escapes are decoded; a picture leaves its description in its place.
-- Pictures given as data: URLs name no other file and stay.
--
-- Raw passages (```{=ms}, `...`{=html}, .. raw::) are dropped too: a writer that typesets or
-- packs the document would act on them (raw roff runs commands through pdfroff's messages
-- and reads files with .so; the pictures of raw HTML in an EPUB are packed in).
--
-- The pictures packed in the document itself (docx, odt, epub, fb2) are written to the
-- folder "media" of the working folder as 1.png, 2.jpg, ..., named by their type, and the
-- document refers to them there: the writer runs on the document's plain form later, where
-- what was packed in would otherwise be lost.

local function unescape(text)
  return (text:gsub('%%(%x%x)', function(hex) return string.char(tonumber(hex, 16)) end))
end

local function names_outside(source)
  if source:match('^[Dd][Aa][Tt][Aa]:') then return false end
  for _, text in ipairs({ source, unescape(source) }) do
    if text:sub(1, 1) == '/' then return true end
    if text:match('^%a[%w+.-]*:') then return true end
    if ('/' .. text .. '/'):find('/%.%./') then return true end
  end
  return false
end

local function drop_raw() return {} end

local file_keys = { 'cover-image', 'epub-cover-image', 'css', 'stylesheet' }

local extensions = {
  ['image/png'] = '.png', ['image/jpeg'] = '.jpg', ['image/gif'] = '.gif', ['image/bmp'] = '.bmp',
  ['image/tiff'] = '.tif', ['image/webp'] = '.webp', ['image/svg+xml'] = '.svg',
  ['image/x-emf'] = '.emf', ['image/emf'] = '.emf', ['image/x-wmf'] = '.wmf', ['image/wmf'] = '.wmf',
}

-- Packed picture -> the file it was written to.
local written = {}

local function write_packed_pictures()
  for number, item in ipairs(pandoc.mediabag.list()) do
    local mime, contents = pandoc.mediabag.lookup(item.path)
    local extension = extensions[mime] or (item.path:match('%.%w+$') or '')
    local name = 'media/' .. number .. extension
    local file = assert(io.open(name, 'wb'))
    file:write(contents)
    file:close()
    written[item.path] = name
  end
end

return {
  {
    RawInline = drop_raw,
    RawBlock = drop_raw,
    Image = function(image)
      if names_outside(image.src) then return image.caption end
    end,
    Meta = function(meta)
      for _, key in ipairs(file_keys) do
        local value = meta[key]
        -- One path, or a list of them (css).
        local texts = { pandoc.utils.stringify(value or '') }
        if type(value) == 'table' then
          for _, item in ipairs(value) do table.insert(texts, pandoc.utils.stringify(item)) end
        end
        for _, text in ipairs(texts) do
          if names_outside(text) then meta[key] = nil end
        end
      end
      return meta
    end,
  },
  { Pandoc = write_packed_pictures },
  {
    Image = function(image)
      local name = written[image.src]
      if name then
        image.src = name
        return image
      end
    end,
  },
}

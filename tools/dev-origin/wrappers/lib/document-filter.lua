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
}

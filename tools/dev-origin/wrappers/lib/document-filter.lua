-- The filter of pandoc-convert's two passes, run in the box in the work folder on a document
-- that a writer will pack pictures into or typeset.
--
-- Pass 1 reads the document into pandoc's JSON form:
-- - Raw passages (```{=ms}, `...`{=html}, .. raw::) are dropped: a writer that typesets or
--   packs the document would act on them (the pictures of raw HTML in an EPUB are packed in).
-- - The pictures packed in the document itself (docx, odt, epub, fb2) are written to "media"
--   as 1.png, 2.jpg, ..., named by their type, and the document refers to them there: the
--   writer runs on the document's plain form later, where what was packed in would
--   otherwise be lost.
-- - Every other file the document names (a picture, or the metadata cover-image,
--   epub-cover-image, css and stylesheet) becomes "named/N", and "named.list" gets the line
--   "N PATH", PATH as pandoc would open it (percent escapes decoded). A URL of any scheme
--   names nothing here and is dropped at once.
-- - Pictures given as data: URLs name no other file: each is written to "media" as d1.png,
--   d2.jpg, ..., so that the wrapper can read its header before a typesetter decodes it.
-- Between the passes, the wrapper copies from outside the box those named files that are
-- pictures of the document's own folder, each real file once, to named/M.FORMAT, each name
-- N with the line "N M.FORMAT" in "named.kept".
--
-- Pass 2 (on pass 1's JSON) runs before the writer: the document keeps only the copied
-- pictures, the unpacked ones and data: URLs; every other reference is dropped, a picture
-- leaving its description in its place.

local file_keys = { 'cover-image', 'epub-cover-image', 'css', 'stylesheet' }

local function is_data_url(source) return source:match('^[Dd][Aa][Tt][Aa]:') ~= nil end

-- A filter that gives every picture and file of the metadata the reference that
-- `reference(source)` returns, and drops those for which it returns nil.
local function references(reference)
  return {
    Image = function(image)
      local source = reference(image.src)
      if not source then return image.caption end
      image.src = source
      return image
    end,
    Meta = function(meta)
      for _, key in ipairs(file_keys) do
        local value = meta[key]
        if value ~= nil then
          -- One path, or a list of them (css).
          local is_list = pandoc.utils.type(value) == 'List'
          local sources = pandoc.List()
          for _, item in ipairs(is_list and value or { value }) do
            local source = reference(pandoc.utils.stringify(item))
            if source then sources:insert(pandoc.MetaString(source)) end
          end
          if #sources == 0 then
            meta[key] = nil
          else
            meta[key] = is_list and sources or sources[1]
          end
        end
      end
      return meta
    end,
  }
end

local function first_pass()
  local function unescape(text)
    return (text:gsub('%%(%x%x)', function(hex) return string.char(tonumber(hex, 16)) end))
  end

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

  -- data: URL -> the file it was written to (one that cannot be read stays as it is).
  local data_written = {}
  local data_count = 0
  local function write_data_url(source)
    if data_written[source] then return data_written[source] end
    local ok, mime, contents = pcall(pandoc.mediabag.fetch, source)
    if not ok or not contents then return source end
    mime = mime and mime:match('^[^;]*') or ''
    data_count = data_count + 1
    local name = 'media/d' .. data_count .. (extensions[mime] or '')
    local file = assert(io.open(name, 'wb'))
    file:write(contents)
    file:close()
    data_written[source] = name
    return name
  end

  -- Named path -> its number; the paths in the order of their numbers.
  local numbers = {}
  local named = {}
  local function reference(source)
    if written[source] then return written[source] end
    if is_data_url(source) then return write_data_url(source) end
    if source:match('^%a[%w+.-]*:') then return nil end
    local path = unescape(source)
    -- One that names nothing, and one that the list cannot hold on a line.
    if path == '' or path:find('%c') then return nil end
    if not numbers[path] then
      table.insert(named, path)
      numbers[path] = #named
    end
    return 'named/' .. numbers[path]
  end

  local function write_list()
    local file = assert(io.open('named.list', 'w'))
    for number, path in ipairs(named) do file:write(number, ' ', path, '\n') end
    file:close()
  end

  local function drop_raw() return {} end
  return {
    { RawInline = drop_raw, RawBlock = drop_raw },
    { Pandoc = write_packed_pictures },
    references(reference),
    { Pandoc = write_list },
  }
end

local function second_pass()
  local kept = {}
  local list = io.open('named.kept', 'r')
  if list then
    for line in list:lines() do
      local number, file = line:match('^(%d+) (%d+%.%w+)$')
      if number then kept['named/' .. number] = 'named/' .. file end
    end
    list:close()
  end
  local function reference(source)
    if kept[source] then return kept[source] end
    if is_data_url(source) or source:match('^media/d?%d+%.?%w*$') then return source end
    return nil
  end
  return { references(reference) }
end

-- Pass 1 reads the document itself; pass 2 reads pass 1's JSON (for docx it writes JSON
-- again, in a run of its own before the writer's).
local input = PANDOC_STATE.input_files[1] or ''
if FORMAT == 'json' and not input:match('%.json$') then return first_pass() end
return second_pass()

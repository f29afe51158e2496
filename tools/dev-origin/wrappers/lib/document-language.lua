-- A filter of pandoc-convert before a writer that names the language of the text: docx and
-- ODT (in their styles and properties, and so the PDF that LibreOffice typesets from the
-- ODT), Markdown (the `lang` of its metadata block), HTML, EPUB and FB2. The language, as a
-- language tag (BCP 47), is the first of these that is one:
-- - the document's own, as pandoc read it (a Markdown document's `lang`, an HTML page's);
-- - the one the document names where pandoc's reader leaves it out (ODT, docx, FB2, EPUB),
--   which lib/document-language.py wrote to the file "document-language" of the work folder;
-- - for an EPUB, which must name one, the locale's (LC_ALL, else LC_MESSAGES, else LANG:
--   "pt_BR.UTF-8" gives "pt-BR"), else "und" (undetermined), also when the locale names none
--   ("C", "POSIX", unset). Another target without a language takes its writer's default.
-- A value that is no language tag ("C") is passed over: the writer would copy it as it stands.

-- Whether TEXT has the shape of a language tag: a language of 2 or 3 letters, up to three
-- extended languages of 3, a script of 4, a region of 2 letters or 3 digits, variants (5 to 8
-- letters and digits, or 4 that begin with a digit), extensions (one letter or digit but x,
-- then parts of 2 to 8) and a private part (x, then parts of 1 to 8); or a private part alone.
local function is_language_tag(text)
  if type(text) ~= 'string' or #text > 64 or not text:match('^[0-9A-Za-z]+[0-9A-Za-z%-]*$') or
      text:find('%-%-') or text:find('%-$') then
    return false
  end
  local parts = {}
  for part in text:gmatch('[^-]+') do parts[#parts + 1] = part end
  local i = 1
  local function take(pattern, min, max)
    local part = parts[i]
    if part and #part >= min and #part <= max and part:match(pattern) then
      i = i + 1
      return true
    end
    return false
  end
  local function private_part()
    if not (parts[i] and parts[i]:lower() == 'x') then return false end
    i = i + 1
    if not take('^[0-9A-Za-z]+$', 1, 8) then return false end
    while take('^[0-9A-Za-z]+$', 1, 8) do end
    return true
  end
  if private_part() then return i > #parts end
  if not take('^[A-Za-z]+$', 2, 3) then return false end
  for _ = 1, 3 do
    if not take('^[A-Za-z]+$', 3, 3) then break end
  end
  take('^[A-Za-z]+$', 4, 4)
  if not take('^[A-Za-z]+$', 2, 2) then take('^[0-9]+$', 3, 3) end
  while take('^[0-9A-Za-z]+$', 5, 8) or take('^[0-9][0-9A-Za-z]+$', 4, 4) do end
  while parts[i] and #parts[i] == 1 and parts[i]:lower() ~= 'x' do
    i = i + 1
    if not take('^[0-9A-Za-z]+$', 2, 8) then return false end
    while take('^[0-9A-Za-z]+$', 2, 8) do end
  end
  if parts[i] and not private_part() then return false end
  return i > #parts
end

local function tag_of(locale)
  local name = locale:match('^[^.@]*')
  local language, region = name:match('^(%a%a%a?)_(%a%a)$')
  if not language then language, region = name:match('^(%a%a%a?)_(%d%d%d)$') end
  if not language then language = name:match('^(%a%a%a?)$') end
  if not language then return nil end
  -- "C" is one letter and "POSIX" five: neither passes the patterns above.
  language = language:lower()
  if region then return language .. '-' .. region:upper() end
  return language
end

local function locale_language()
  for _, variable in ipairs({ 'LC_ALL', 'LC_MESSAGES', 'LANG' }) do
    local value = os.getenv(variable)
    if value and value ~= '' then return tag_of(value) or 'und' end
  end
  return 'und'
end

local function named_language()
  local file = io.open('document-language', 'r')
  if not file then return nil end
  local text = file:read('l')
  file:close()
  return text
end

function Meta(meta)
  local own = meta.lang ~= nil and pandoc.utils.stringify(meta.lang) or nil
  if is_language_tag(own) then return nil end
  local named = named_language()
  if is_language_tag(named) then
    meta.lang = pandoc.MetaString(named)
  elseif FORMAT:match('^epub') then
    meta.lang = pandoc.MetaString(locale_language())
  elseif own ~= nil then
    meta.lang = nil
  else
    return nil
  end
  return meta
end

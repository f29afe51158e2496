-- A filter of pandoc-convert before a writer that names the language of the text: docx and
-- ODT (in their styles and properties, and so the PDF that LibreOffice typesets from the
-- ODT), Markdown (the `lang` of its metadata block), HTML, EPUB, FB2 and RTF (its header,
-- by the language's Windows number, for the tags below). The language, as a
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

-- RTF names a language by a Windows language number, which pandoc's RTF writer does not
-- write: these, by tag, then by the tag's language alone.
local rtf_numbers = {
  ['ar'] = 1025, ['bg'] = 1026, ['ca'] = 1027, ['zh-tw'] = 1028, ['cs'] = 1029, ['da'] = 1030,
  ['de'] = 1031, ['de-de'] = 1031, ['el'] = 1032, ['en'] = 1033, ['en-us'] = 1033, ['es'] = 3082,
  ['es-es'] = 3082, ['fi'] = 1035, ['fr'] = 1036, ['fr-fr'] = 1036, ['he'] = 1037, ['hu'] = 1038,
  ['is'] = 1039, ['it'] = 1040, ['it-it'] = 1040, ['ja'] = 1041, ['ko'] = 1042, ['nl'] = 1043,
  ['nl-nl'] = 1043, ['nb'] = 1044, ['no'] = 1044, ['pl'] = 1045, ['pt-br'] = 1046, ['ro'] = 1048,
  ['ru'] = 1049, ['hr'] = 1050, ['sk'] = 1051, ['sq'] = 1052, ['sv'] = 1053, ['th'] = 1054,
  ['tr'] = 1055, ['ur'] = 1056, ['id'] = 1057, ['uk'] = 1058, ['be'] = 1059, ['sl'] = 1060,
  ['et'] = 1061, ['lv'] = 1062, ['lt'] = 1063, ['fa'] = 1065, ['vi'] = 1066, ['hy'] = 1067,
  ['eu'] = 1069, ['mk'] = 1071, ['af'] = 1078, ['ka'] = 1079, ['hi'] = 1081, ['ms'] = 1086,
  ['kk'] = 1087, ['sw'] = 1089, ['bn'] = 1093, ['ta'] = 1097, ['te'] = 1098, ['mr'] = 1102,
  ['cy'] = 1106, ['gl'] = 1110, ['zh'] = 2052, ['zh-cn'] = 2052, ['de-ch'] = 2055,
  ['en-gb'] = 2057, ['es-mx'] = 2058, ['fr-be'] = 2060, ['nl-be'] = 2067, ['nn'] = 2068,
  ['pt'] = 2070, ['pt-pt'] = 2070, ['sr'] = 2074, ['de-at'] = 3079, ['en-au'] = 3081,
  ['fr-ca'] = 3084, ['zh-hk'] = 3076, ['en-ca'] = 4105, ['fr-ch'] = 4108, ['en-nz'] = 5129,
  ['en-ie'] = 6153, ['en-za'] = 7177, ['es-ar'] = 11274, ['es-419'] = 22538,
}

local function rtf_number(tag)
  tag = tag:lower()
  return rtf_numbers[tag] or rtf_numbers[tag:match('^[^-]+')]
end

-- For RTF, the default language and that of the text, in the header.
local function name_rtf_language(meta, tag)
  local number = rtf_number(tag)
  if not number then return end
  local includes = meta['header-includes']
  if includes == nil then
    includes = pandoc.MetaList({})
  elseif pandoc.utils.type(includes) ~= 'List' then
    includes = pandoc.MetaList({ includes })
  end
  includes:insert(pandoc.MetaBlocks({ pandoc.RawBlock('rtf', '\\deflang' .. number .. '\\lang' .. number) }))
  meta['header-includes'] = includes
end

function Meta(meta)
  local own = meta.lang ~= nil and pandoc.utils.stringify(meta.lang) or nil
  local tag
  if is_language_tag(own) then
    tag = own
  else
    local named = named_language()
    if is_language_tag(named) then
      tag = named
    elseif FORMAT:match('^epub') then
      tag = locale_language()
    end
    meta.lang = tag and pandoc.MetaString(tag) or nil
  end
  if tag and FORMAT == 'rtf' then name_rtf_language(meta, tag) end
  return meta
end

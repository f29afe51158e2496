-- A filter of pandoc-convert before pandoc's EPUB writer. A document that names no language
-- gets one from the locale (LC_ALL, else LC_MESSAGES, else LANG: "pt_BR.UTF-8" gives "pt-BR"),
-- and "und" (undetermined) when the locale names none ("C", "POSIX", unset): the writer
-- itself would copy LANG as it stands, and "C" is no language tag.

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

function Meta(meta)
  if meta.lang ~= nil and pandoc.utils.stringify(meta.lang) ~= '' then return nil end
  meta.lang = pandoc.MetaString(locale_language())
  return meta
end

-- A filter of pandoc-convert before a writer of text markup (Markdown, HTML, RST) whose output
-- lies in another folder than its document: a picture or a link that names a file by a
-- relative path leads there from the output's folder too. The file "link-base" of the work
-- folder holds the path from the output's folder to the document's, percent-escaped, written
-- by the wrapper; each relative path gets it in front. An address with a scheme, an absolute
-- path, a link inside the document ("#...") and a data: URL are left as they are.

local base
local file = io.open('link-base', 'r')
if file then
  base = file:read('l')
  file:close()
end

local function relative(source)
  return source ~= '' and not source:match('^%a[%w+.-]*:') and not source:match('^[/#?]') and
      not source:match('^\\')
end

local function rebased(source)
  if not base or base == '' or not relative(source) then return nil end
  return base .. '/' .. source
end

return { {
  Image = function(image)
    local source = rebased(image.src)
    if source then
      image.src = source
      return image
    end
  end,
  Link = function(link)
    local target = rebased(link.target)
    if target then
      link.target = target
      return link
    end
  end,
} }

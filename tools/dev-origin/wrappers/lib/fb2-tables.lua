-- A filter of pandoc-convert's first pass on a FictionBook document, run in the box in the
-- work folder before every other filter.
-- - Its tables: pandoc's FB2 reader passes them over, so lib/fb2-tables.py wrote each one to
--   fb2/N.html and left in its place a paragraph that says "MARK-N" (MARK in fb2/mark). Each
--   such paragraph becomes the table that pandoc's HTML reader reads from N.html.
-- - Its title: the reader makes the book's title its metadata title and the body's own title
--   block a first heading. Writers that show the metadata title (ODT and so PDF, docx, EPUB)
--   would show it twice: a first heading of the same words goes.

local mark
local file = io.open('fb2/mark', 'r')
if file then
  mark = file:read('a')
  file:close()
  if mark and not mark:match('^%x+$') then mark = nil end
end

local function table_of(paragraph)
  if not mark or #paragraph.content ~= 1 or paragraph.content[1].t ~= 'Str' then return nil end
  local number = paragraph.content[1].text:match('^' .. mark .. '%-(%d+)$')
  if not number then return nil end
  local table_file = io.open('fb2/' .. number .. '.html', 'r')
  if not table_file then return nil end
  local text = table_file:read('a')
  table_file:close()
  return pandoc.read(text, 'html').blocks
end

local function squeezed(text) return (text:gsub('%s+', ' '):gsub('^ ', ''):gsub(' $', '')) end

local function single_title(document)
  local first = document.blocks[1]
  local title = document.meta.title
  if first and first.t == 'Header' and first.level == 1 and title ~= nil and
      squeezed(pandoc.utils.stringify(first)) == squeezed(pandoc.utils.stringify(title)) then
    document.blocks:remove(1)
    return document
  end
  return nil
end

return {
  { Para = table_of, Plain = table_of },
  { Pandoc = single_title },
}

-- A filter of pandoc-convert's first pass on a FictionBook document, run in the box in the
-- work folder before every other filter. pandoc's FB2 reader passes tables over, so
-- lib/fb2-tables.py wrote each one to fb2/N.html and left in its place a paragraph that says
-- "MARK-N" (MARK in fb2/mark). Each such paragraph becomes the table that pandoc's HTML reader
-- reads from N.html.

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

return { { Para = table_of, Plain = table_of } }

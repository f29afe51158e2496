-- A filter of pandoc-convert's first pass on an ODT document, run in the box in the work
-- folder before every other filter. pandoc's ODT reader leaves a table's header rows empty, so
-- lib/odt-header-rows.py made them the first rows of the table's body, each beginning with a
-- paragraph that says MARK (in odt/mark). The marked rows at the start of a table become its
-- header again, without the mark; a header the reader left empty goes.

local mark
local file = io.open('odt/mark', 'r')
if file then
  mark = file:read('a')
  file:close()
  if mark and not mark:match('^%x+$') then mark = nil end
end

local function is_marked(row)
  local cell = row.cells[1]
  local first = cell and cell.contents[1]
  return first ~= nil and (first.t == 'Para' or first.t == 'Plain') and #first.content == 1 and
      first.content[1].t == 'Str' and first.content[1].text == mark
end

local function header_rows(tbl)
  local body = tbl.bodies[1]
  if not mark or not body then return nil end
  local rows = pandoc.List()
  while #body.body > 0 and is_marked(body.body[1]) do
    local row = table.remove(body.body, 1)
    local contents = row.cells[1].contents
    contents:remove(1)
    -- A cell of one paragraph, as the reader gives it.
    if #contents == 1 and contents[1].t == 'Para' then contents[1] = pandoc.Plain(contents[1].content) end
    rows:insert(row)
  end
  if #rows == 0 then return nil end
  tbl.head.rows = rows
  tbl.bodies[1] = body
  return tbl
end

return { { Table = header_rows } }

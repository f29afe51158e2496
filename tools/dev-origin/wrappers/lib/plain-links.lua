-- A filter of pandoc-convert before its plain-text writer, which writes a link as its text
-- alone: the address a link leads to follows its text, in angle brackets ("the report
-- <https://example.org/report>"), unless the text is that address already or the link leads
-- to a place in the document itself.
function Link(link)
  local target = link.target
  if target == '' or target:sub(1, 1) == '#' then return nil end
  local text = pandoc.utils.stringify(link.content)
  if text == target or 'mailto:' .. text == target then return nil end
  local inlines = pandoc.List()
  inlines:extend(link.content)
  inlines:insert(pandoc.Space())
  inlines:insert(pandoc.Str('<' .. target .. '>'))
  return inlines
end

-- A filter of pandoc-convert before pandoc's EPUB writer, which fails ("not found in
-- reftable") on a heading without an identifier inside a division of the document: the title
-- of every section of a FictionBook, whose reader makes none. Each heading without one gets
-- "heading-N", the first N that no identifier of the document has.

local used = {}
local function note(element)
  if element.identifier and element.identifier ~= '' then used[element.identifier] = true end
end

local count = 0
local function identify(header)
  if header.identifier ~= '' then return nil end
  repeat
    count = count + 1
  until not used['heading-' .. count]
  header.identifier = 'heading-' .. count
  return header
end

return {
  { Header = note, Div = note, Span = note, Table = note, Code = note, CodeBlock = note, Link = note, Image = note },
  { Header = identify },
}

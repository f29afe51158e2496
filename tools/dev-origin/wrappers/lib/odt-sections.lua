-- A filter of pandoc-convert before pandoc's ODT writer (ODT, and the ODT that LibreOffice
-- typesets as PDF). The writer makes every division with an identifier (an HTML <section
-- id>, a chapter of an EPUB) a section of the document, and LibreOffice lays out thousands
-- of sections in a time that grows with the square of their number: a web page of 20,000
-- sections never finishes. A division loses its identifier, so it makes no section, and
-- the identifier stays a link target as a bookmark at the start of its first paragraph or
-- heading.
function Div(div)
  if div.identifier == '' then return nil end
  local first = div.content[1]
  if first and (first.t == 'Header' or first.t == 'Para' or first.t == 'Plain') then
    first.content:insert(1, pandoc.Span({}, { id = div.identifier }))
  end
  div.identifier = ''
  return div
end

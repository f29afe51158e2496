-- A filter of pandoc-convert before pandoc's ODT writer (ODT, and the ODT that LibreOffice
-- typesets as PDF), which keeps the document's shape one that LibreOffice lays out in time.
-- - The writer makes every division with an identifier (an HTML <section id>, a chapter of
--   an EPUB) a section of the document, and LibreOffice lays out thousands of sections in a
--   time that grows with the square of their number: a web page of 20,000 sections never
--   finishes. A division loses its identifier, so it makes no section.
-- - Every identifier becomes a bookmark, and each one adds to the time LibreOffice takes to
--   read the document. Only those that the document's own links point at ("#id") stay: a
--   heading's or a span's as they are, a division's as a bookmark at the start of its first
--   heading or paragraph.

local targets = {}

local function note_target(link)
  local id = link.target:match('^#(.+)$')
  if id then targets[id] = true end
end

local function drop_unless_target(element)
  if element.identifier == '' or targets[element.identifier] then return nil end
  element.identifier = ''
  return element
end

local function unsection(div)
  if div.identifier == '' then return nil end
  local first = div.content[1]
  if targets[div.identifier] and first and
      (first.t == 'Header' or first.t == 'Para' or first.t == 'Plain') then
    first.content:insert(1, pandoc.Span({}, { id = div.identifier }))
  end
  div.identifier = ''
  return div
end

-- Each list of functions is a walk over the whole document, which costs about a second for a
-- long one: the targets first, then the rest in one.
return {
  { Link = note_target },
  { Header = drop_unless_target, Span = drop_unless_target, Div = unsection },
}

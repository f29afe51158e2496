-- A filter of pandoc-convert's first pass on an EPUB, run in the box in the work folder
-- before every other filter. lib/epub-notes.py marked each note reference as a span of the
-- class "note-MARK" (MARK in epub/mark) naming its note ("FILE#ID"): each becomes a note of
-- the note's text, and the note leaves the place it stood (a list of notes left empty goes,
-- with the rule above it). The identifiers that pandoc's EPUB reader makes of FILE#ID, which
-- no link of another format can name, become ID (FILE-ID where two files use one ID), links
-- to them too, so that every link inside the book still leads to its place.

local mark
local file = io.open('epub/mark', 'r')
if file then
  mark = file:read('a')
  file:close()
  if mark and not mark:match('^%x+$') then mark = nil end
end

-- The note a reference names (pandoc's HTML reader keeps data-note as "note").
local function note_of(span)
  if not mark or not span.classes:includes('note-' .. mark) then return nil end
  return span.attributes['note'] or span.attributes['data-note']
end

local function notes(doc)
  if not mark then return doc end
  local wanted = {}
  doc:walk({ Span = function(span) if note_of(span) then wanted[note_of(span)] = true end end })
  local bodies = {}
  local function take(div)
    if wanted[div.identifier] and not bodies[div.identifier] then
      bodies[div.identifier] = div.content
      return {}
    end
  end
  local function empty(blocks)
    for _, block in ipairs(blocks) do
      if block.t ~= 'HorizontalRule' then return false end
    end
    return true
  end
  doc = doc:walk({ Div = take })
  doc = doc:walk({
    OrderedList = function(list)
      local items = pandoc.List()
      for _, item in ipairs(list.content) do
        if #item > 0 then items:insert(item) end
      end
      if #items == 0 then return {} end
      list.content = items
      return list
    end,
  })
  doc = doc:walk({
    Div = function(div)
      if (div.classes:includes('footnotes') or div.classes:includes('endnotes')) and empty(div.content) then return {} end
    end,
  })
  return doc:walk({
    Span = function(span)
      if not note_of(span) then return nil end
      local body = bodies[note_of(span)]
      if body then return pandoc.Note(body) end
      return pandoc.Superscript(span.content)
    end,
  })
end

-- FILE#ID -> ID, or FILE-ID where ID is not the book's alone.
local function identifiers(doc)
  local found, count = {}, {}
  local function see(element)
    local name = element.identifier
    if name and name ~= '' then
      local fragment = name:match('^[^#]*%.x?html?#(.+)$')
      if fragment then
        found[name] = fragment
        count[fragment] = (count[fragment] or 0) + 1
      end
    end
  end
  doc:walk({ Div = see, Span = see, Header = see, Link = see, Image = see, CodeBlock = see, Code = see })
  local renamed = {}
  for name, fragment in pairs(found) do
    if count[fragment] == 1 then
      renamed[name] = fragment
    else
      renamed[name] = (name:gsub('%.x?html?#', '-'))
    end
  end
  local function rename(element)
    if element.identifier and renamed[element.identifier] then
      element.identifier = renamed[element.identifier]
      return element
    end
  end
  return doc:walk({
    Div = rename, Span = rename, Header = rename, Image = rename, CodeBlock = rename, Code = rename,
    Link = function(link)
      rename(link)
      local target = link.target:match('^#(.+)$')
      if target and renamed[target] then link.target = '#' .. renamed[target] end
      return link
    end,
  })
end

return { { Pandoc = function(doc) return identifiers(notes(doc)) end } }

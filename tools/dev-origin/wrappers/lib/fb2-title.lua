-- A filter of pandoc-convert's first pass on a FictionBook document: every target shows the
-- metadata title (plain text too). pandoc's FB2 reader makes the book's title the
-- metadata title and the body's own title block a first heading, so the title would show
-- twice (ODT and so PDF, docx, EPUB, HTML, plain text): a first heading of the same words goes.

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

return { { Pandoc = single_title } }

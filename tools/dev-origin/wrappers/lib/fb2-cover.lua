-- A filter of pandoc-convert's first pass on a FictionBook document whose target is not an
-- EPUB: pandoc's FB2 reader keeps the book's cover as the metadata cover-image, which only
-- the EPUB writer shows. For the other targets the cover becomes the book's first picture,
-- before the document filter writes the packed pictures out.

return { {
  Pandoc = function(document)
    local cover = document.meta['cover-image']
    if cover == nil then return nil end
    local source = pandoc.utils.stringify(cover)
    if source == '' then return nil end
    document.blocks:insert(1, pandoc.Para({ pandoc.Image({}, source, '', pandoc.Attr('', { 'cover' })) }))
    document.meta['cover-image'] = nil
    return document
  end,
} }

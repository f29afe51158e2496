-- A filter of pandoc-convert before a writer, on a docx that pandoc read with all its
-- changes and comments (--track-changes=all), which otherwise drops the comments: tracked
-- changes are taken as accepted (an insertion stays, a deletion goes), and each comment
-- becomes a footnote where it begins, "AUTHOR: TEXT", which every text target shows. A
-- comment inside a footnote, where a note cannot stand, stays in its place in brackets.

local function has_class(span, name)
  for _, class in ipairs(span.classes) do
    if class == name then return true end
  end
  return false
end

local function comment_text(span)
  local inlines = pandoc.List()
  local author = span.attributes.author
  if author and author ~= '' then
    inlines:insert(pandoc.Emph({ pandoc.Str(author .. ':') }))
    inlines:insert(pandoc.Space())
  end
  inlines:extend(span.content)
  return inlines
end

local function changes(comment)
  return function(span)
    if has_class(span, 'deletion') or has_class(span, 'comment-end') then return {} end
    if has_class(span, 'comment-start') then return comment(span) end
    if has_class(span, 'insertion') or has_class(span, 'paragraph-insertion') or
        has_class(span, 'paragraph-deletion') then
      return span.content
    end
    return nil
  end
end

local bracketed = changes(function(span)
  local inlines = pandoc.List({ pandoc.Str('[') })
  inlines:extend(comment_text(span))
  inlines:insert(pandoc.Str(']'))
  return inlines
end)

return {
  { Note = function(note) return pandoc.walk_inline(note, { Span = bracketed }) end },
  { Span = changes(function(span) return { pandoc.Note({ pandoc.Para(comment_text(span)) }) } end) },
}

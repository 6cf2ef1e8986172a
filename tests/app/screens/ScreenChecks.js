.pragma library

// Checks the screen tests share: finding items, where an item shows, and whether its text can be
// read against what is drawn behind it.

// The first item named `name` at or under `item`, looking into controls' and popups' content.
function findChild(item, name) {
    if (!item)
        return null
    if (item.objectName === name)
        return item
    const children = item.children || []
    for (let i = 0; i < children.length; ++i) {
        const found = findChild(children[i], name)
        if (found)
            return found
    }
    if (item.contentItem && item.contentItem !== item) {
        const inContent = findChild(item.contentItem, name)
        if (inContent)
            return inContent
    }
    // Popups (sheets and alerts) are not items: they sit among the resources of what declares them.
    const resources = item.resources || []
    for (let i = 0; i < resources.length; ++i) {
        if (resources[i].objectName === name)
            return resources[i]
    }
    return null
}

// Whether `item` and all its ancestors are shown.
function shown(item) {
    for (let at = item; at; at = at.parent) {
        if (at.visible === false || at.opacity === 0)
            return false
    }
    return true
}

// Whether `item` is `ancestor` or lies under it.
function within(item, ancestor) {
    for (let at = item; at; at = at.parent) {
        if (at === ancestor)
            return true
    }
    return false
}

// The part of `item` that is in view, in window coordinates: cut by every clipping ancestor and
// by the window; null when nothing of it shows.
function visibleRect(item, window) {
    const topLeft = item.mapToItem(null, 0, 0)
    let left = topLeft.x, top = topLeft.y, right = left + item.width, bottom = top + item.height
    for (let at = item.parent; at; at = at.parent) {
        if (at.clip) {
            const corner = at.mapToItem(null, 0, 0)
            left = Math.max(left, corner.x)
            top = Math.max(top, corner.y)
            right = Math.min(right, corner.x + at.width)
            bottom = Math.min(bottom, corner.y + at.height)
        }
    }
    left = Math.max(left, 0)
    top = Math.max(top, 0)
    right = Math.min(right, window.width)
    bottom = Math.min(bottom, window.height)
    if (right - left < 1 || bottom - top < 1)
        return null
    return Qt.rect(left, top, right - left, bottom - top)
}

function effectiveOpacity(item) {
    let opacity = 1
    for (let at = item; at; at = at.parent)
        opacity *= at.opacity === undefined ? 1 : at.opacity
    return opacity
}

function enabledChain(item) {
    for (let at = item; at; at = at.parent) {
        if (at.enabled === false)
            return false
    }
    return true
}

// The texts under `root` whose colour, against the colour drawn behind them in `picture` (a grab
// of `window`), falls short of the contrast people need to read them: 4.5:1, or 3:1 for large
// text (24 pixels, or 18.66 bold). Disabled controls are exempt, as they are for readers.
function contrastProblems(images, window, picture, root, into, seen) {
    seen = seen || []
    if (!root || seen.indexOf(root) >= 0 || root.visible === false)
        return into
    seen.push(root)
    if (typeof root.text === "string" && root.text.trim().length > 0 && root.font !== undefined
            && root.color !== undefined && shown(root) && enabledChain(root)) {
        const area = visibleRect(root, window)
        if (area) {
            const behind = images.dominantColour(picture, area)
            const ratio = images.contrast(root.color, effectiveOpacity(root), behind)
            const size = root.font.pixelSize > 0 ? root.font.pixelSize : root.font.pointSize * 4 / 3
            const large = size >= 24 || (size >= 18.66 && root.font.weight >= 700)
            const needed = large ? 3 : 4.5
            if (ratio < needed)
                into.push("\"" + root.text.substring(0, 50) + "\" " + root.color + " on " + behind + ": "
                          + ratio.toFixed(2) + ":1")
        }
    }
    const children = root.children || []
    for (let i = 0; i < children.length; ++i)
        contrastProblems(images, window, picture, children[i], into, seen)
    if (root.contentItem && root.contentItem !== root)
        contrastProblems(images, window, picture, root.contentItem, into, seen)
    return into
}

// A view that scrolls its content (a Flickable, a ScrollView's or a ListView's).
function isFlickable(item) {
    return item.contentY !== undefined && item.contentHeight !== undefined && item.flickableDirection !== undefined
}

function isVerticalScrollBar(item) {
    return item.policy !== undefined && item.size !== undefined && item.orientation === Qt.Vertical
}

// Every item under `item` (not `item` itself) that `accept` takes, in tree order.
function descendants(item, accept, into) {
    into = into || []
    const children = item.children || []
    for (let i = 0; i < children.length; ++i) {
        const child = children[i]
        if (accept(child))
            into.push(child)
        descendants(child, accept, into)
    }
    return into
}

// The scroll bar of `flick` a user sees now in `window`: shown, with a handle drawn; null when none.
function shownScrollBar(flick, window) {
    const bars = descendants(flick.parent, isVerticalScrollBar).filter(bar => shown(bar) && bar.contentItem
                     && effectiveOpacity(bar.contentItem) > 0.2 && visibleRect(bar.contentItem, window) !== null)
    return bars.length > 0 ? bars[0] : null
}

// Whether two rectangles share more than a sliver.
function overlaps(a, b) {
    return a && b && a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5
}

// The view that scrolls `item`, or null.
function scrollingViewOf(item) {
    for (let at = item.parent; at; at = at.parent) {
        if (isFlickable(at))
            return at
    }
    return null
}
